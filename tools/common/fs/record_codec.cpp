/*
 * Packs fields into a byte record and takes them out again, with no tags or lengths between them,
 * so a reader must ask for the same widths in the same order.
 */
#include "common/fs/record_codec.h"

#include "common/crypto/sha256.h"

namespace tessadon::tools {
namespace {

// The view borrows the digest's bytes, so it must not outlive the digest.
std::string_view DigestOf(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

RecordWriter& RecordWriter::Bytes(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

// Least significant byte first: 0x1234 in 2 bytes becomes 34 12; higher bits that do not fit are
// dropped.
RecordWriter& RecordWriter::Number(std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return *this;
}

RecordWriter& RecordWriter::Digest(std::string_view data) {
  return Bytes(DigestOf(Sha256(data)));
}

std::string RecordWriter::Sealed() {
  const Sha256Digest digest = Sha256(out_);
  out_.append(DigestOf(digest).substr(0, kCheckBytes));
  return Take();
}

bool RecordReader::Bytes(std::size_t count, std::string_view* bytes) {
  // Too short a rest consumes nothing and leaves *bytes as it was.
  if (rest_.size() < count) return false;
  *bytes = rest_.substr(0, count);
  rest_.remove_prefix(count);
  return true;
}

bool RecordReader::Number(int bytes, std::uint64_t* value) {
  std::string_view field;
  if (!Bytes(static_cast<std::size_t>(bytes), &field)) return false;
  *value = 0;
  // Goes from the last byte down: 34 12 gives 0x12, then 0x1234.
  for (int i = bytes - 1; i >= 0; --i)
    *value = (*value << 8) | static_cast<unsigned char>(field[static_cast<std::size_t>(i)]);
  return true;
}

bool CheckHolds(std::string_view record) {
  if (record.size() < kCheckBytes) return false;
  const std::string_view body = record.substr(0, record.size() - kCheckBytes);
  // The temporary digest lives until the comparison ends.
  return DigestOf(Sha256(body)).substr(0, kCheckBytes) == record.substr(body.size());
}

bool DigestMatches(std::string_view digest, std::string_view data) {
  return digest == DigestOf(Sha256(data));
}

}  // namespace tessadon::tools

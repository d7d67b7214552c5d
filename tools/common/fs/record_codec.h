// The fields of the tools' small binary files, read and written one way:
// numbers little-endian in a fixed count of bytes, SHA-256 digests of what
// a record carries, and a check at the end that tells a whole record from a
// torn or damaged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessadon::tools {

class RecordWriter {
 public:
  RecordWriter& Bytes(std::string_view bytes);
  // The low `bytes` bytes of `value`, least significant first.
  RecordWriter& Number(std::uint64_t value, int bytes);
  // The 32 SHA-256 bytes of `data`.
  RecordWriter& Digest(std::string_view data);
  // Ends the record with its check (CheckHolds) and hands it over.
  std::string Sealed();
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads the fields of a record in order; each call is false, and takes
// nothing, when the record has too few bytes left.
class RecordReader {
 public:
  explicit RecordReader(std::string_view record) : rest_(record) {}
  bool Bytes(std::size_t count, std::string_view* bytes);
  bool Number(int bytes, std::uint64_t* value);
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kCheckBytes = 4;

// Whether the record ends with the first four SHA-256 bytes of all before.
bool CheckHolds(std::string_view record);
// Whether `digest` is the SHA-256 of `data`.
bool DigestMatches(std::string_view digest, std::string_view data);

}  // namespace tessadon::tools

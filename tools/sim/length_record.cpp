#include "sim/length_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/sha256.h"

namespace tessadon::sim {
namespace {

constexpr std::size_t kSlotBytes = 32;
constexpr std::uint32_t kMagic = 0x314c5354;  // "TSL1"

void Put(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t Get(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint32_t Check(const unsigned char* slot) {
  auto digest = tools::Sha256(std::string_view(reinterpret_cast<const char*>(slot), 28));
  return static_cast<std::uint32_t>(Get(digest.data(), 4));
}

std::array<unsigned char, kSlotBytes> Encode(const LengthRecord& r) {
  std::array<unsigned char, kSlotBytes> slot{};
  Put(slot.data(), kMagic, 4);
  Put(slot.data() + 4, r.sequence, 8);
  Put(slot.data() + 12, r.inode, 8);
  Put(slot.data() + 20, r.length, 8);
  Put(slot.data() + 28, Check(slot.data()), 4);
  return slot;
}

bool Decode(const unsigned char* slot, LengthRecord* r) {
  if (Get(slot, 4) != kMagic || Get(slot + 28, 4) != Check(slot)) return false;
  r->sequence = Get(slot + 4, 8);
  r->inode = Get(slot + 12, 8);
  r->length = Get(slot + 20, 8);
  return true;
}

}  // namespace

bool ReadLengthRecord(const std::filesystem::path& path, LengthRecord* record) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buffer[2 * kSlotBytes] = {};
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  bool found = false;
  for (std::size_t slot = 0; n > 0 && (slot + 1) * kSlotBytes <= static_cast<std::size_t>(n);
       ++slot) {
    LengthRecord r;
    if (Decode(buffer + slot * kSlotBytes, &r) && (!found || r.sequence > record->sequence)) {
      *record = r;
      found = true;
    }
  }
  return found;
}

bool WriteLengthRecord(const std::filesystem::path& path, const LengthRecord& record,
                       bool* created, std::string* error) {
  *created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    *created = fd >= 0;
  }
  if (fd < 0) {
    *error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  auto slot = Encode(record);
  off_t offset = static_cast<off_t>((record.sequence % 2) * kSlotBytes);
  ssize_t n;
  do {
    n = ::pwrite(fd, slot.data(), slot.size(), offset);
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(slot.size()) && ::fdatasync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    *error = "cannot record the length in " + path.string() + ": " +
             (n >= 0 && n != static_cast<ssize_t>(slot.size()) ? "short write" : std::strerror(err));
    return false;
  }
  return true;
}

}  // namespace tessadon::sim

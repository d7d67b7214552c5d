#include "sim/length_record.h"

#include "common/sha256.h"

namespace tessadon::sim {
namespace {

constexpr std::uint32_t kMagic = 0x314c5354;  // "TSL1"

// Lowest byte first, whatever the machine's own order, so the format is the same everywhere. Get
// reverses it.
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

std::optional<LengthRecord> Decode(const unsigned char* slot) {
  if (Get(slot, 4) != kMagic || Get(slot + 28, 4) != Check(slot)) return std::nullopt;
  LengthRecord r;
  r.sequence = Get(slot + 4, 8);
  r.inode = Get(slot + 12, 8);
  r.length = Get(slot + 20, 8);
  return r;
}

}  // namespace

LengthSlots DecodeLengthSlots(std::string_view sidecar) {
  LengthSlots slots;
  for (int slot = 0; slot < 2; ++slot) {
    std::size_t at = static_cast<std::size_t>(slot) * kLengthSlotBytes;
    if (sidecar.size() >= at + kLengthSlotBytes)
      slots[static_cast<std::size_t>(slot)] =
          Decode(reinterpret_cast<const unsigned char*>(sidecar.data() + at));
  }
  return slots;
}

std::string EncodeLengthSlot(const LengthRecord& r) {
  unsigned char slot[kLengthSlotBytes] = {};
  Put(slot, kMagic, 4);
  Put(slot + 4, r.sequence, 8);
  Put(slot + 12, r.inode, 8);
  Put(slot + 20, r.length, 8);
  Put(slot + 28, Check(slot), 4);
  return std::string(reinterpret_cast<const char*>(slot), sizeof slot);
}

int MatchingSlot(const LengthSlots& slots, std::uint64_t inode) {
  int best = -1;
  for (int slot = 0; slot < 2; ++slot) {
    const auto& r = slots[static_cast<std::size_t>(slot)];
    if (r && r->inode == inode &&
        (best < 0 || r->sequence > slots[static_cast<std::size_t>(best)]->sequence))
      best = slot;
  }
  return best;
}

std::uint64_t NextSequence(const LengthSlots& slots) {
  std::uint64_t next = 0;
  for (const auto& r : slots)
    if (r && r->sequence + 1 > next) next = r->sequence + 1;
  return next;
}

}  // namespace tessadon::sim

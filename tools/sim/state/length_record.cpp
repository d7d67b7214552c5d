#include "sim/state/length_record.h"

#include <algorithm>
#include <vector>

#include "common/crypto/sha256.h"

namespace tessadon::sim {
namespace {

constexpr std::uint32_t kOldMagic = 0x314c5354;  // "TSL1"
constexpr std::uint32_t kMagic = 0x324c5354;     // "TSL2"
constexpr std::size_t kOldSlotBytes = 32;
constexpr std::size_t kSlotBytes = 72;
constexpr std::size_t kDigestBytes = 32;

void Put(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t Get(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The first four digest bytes of everything before the check.
std::uint32_t Check(const unsigned char* slot, std::size_t slot_bytes) {
  auto digest =
      tools::Sha256(std::string_view(reinterpret_cast<const char*>(slot), slot_bytes - 4));
  return static_cast<std::uint32_t>(Get(digest.data(), 4));
}

std::size_t SlotBytes(int slot) { return slot < kFirstWrittenSlot ? kOldSlotBytes : kSlotBytes; }

std::optional<LengthRecord> Decode(const unsigned char* slot, std::size_t slot_bytes) {
  const std::uint32_t magic = slot_bytes == kOldSlotBytes ? kOldMagic : kMagic;
  if (Get(slot, 4) != magic || Get(slot + slot_bytes - 4, 4) != Check(slot, slot_bytes))
    return std::nullopt;
  LengthRecord r;
  r.sequence = Get(slot + 4, 8);
  r.inode = Get(slot + 12, 8);
  r.length = Get(slot + 20, 8);
  if (slot_bytes == kSlotBytes) {
    r.tail_bytes = Get(slot + 28, 8);
    r.tail_sha256.assign(reinterpret_cast<const char*>(slot + 36), kDigestBytes);
  }
  return r;
}

}  // namespace

off_t SlotOffset(int slot) {
  if (slot < kFirstWrittenSlot) return static_cast<off_t>(slot * kOldSlotBytes);
  return static_cast<off_t>(kFirstWrittenSlot * kOldSlotBytes +
                            (slot - kFirstWrittenSlot) * kSlotBytes);
}

LengthSlots DecodeLengthSlots(std::string_view sidecar) {
  LengthSlots slots;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const auto at = static_cast<std::size_t>(SlotOffset(slot));
    if (sidecar.size() >= at + SlotBytes(slot))
      slots[static_cast<std::size_t>(slot)] =
          Decode(reinterpret_cast<const unsigned char*>(sidecar.data() + at), SlotBytes(slot));
  }
  return slots;
}

std::string EncodeLengthSlot(const LengthRecord& r) {
  const bool old = r.tail_sha256.empty();
  const std::size_t bytes = old ? kOldSlotBytes : kSlotBytes;
  unsigned char slot[kSlotBytes] = {};
  Put(slot, old ? kOldMagic : kMagic, 4);
  Put(slot + 4, r.sequence, 8);
  Put(slot + 12, r.inode, 8);
  Put(slot + 20, r.length, 8);
  if (!old) {
    Put(slot + 28, r.tail_bytes, 8);
    std::copy_n(r.tail_sha256.begin(), std::min(r.tail_sha256.size(), kDigestBytes), slot + 36);
  }
  Put(slot + bytes - 4, Check(slot, bytes), 4);
  return std::string(reinterpret_cast<const char*>(slot), bytes);
}

std::uint64_t NextSequence(const LengthSlots& slots) {
  std::uint64_t next = 0;
  for (const auto& r : slots)
    if (r && r->sequence + 1 > next) next = r->sequence + 1;
  return next;
}

RecordChoice ChooseRecord(const LengthSlots& slots, std::uint64_t inode, std::uint64_t size,
                          const TailCheck& tail_matches) {
  std::vector<int> mine;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const auto& r = slots[static_cast<std::size_t>(slot)];
    if (r && r->inode == inode) mine.push_back(slot);
  }
  std::sort(mine.begin(), mine.end(), [&](int a, int b) {
    return slots[static_cast<std::size_t>(a)]->sequence >
           slots[static_cast<std::size_t>(b)]->sequence;
  });
  for (int slot : mine) {
    const LengthRecord& r = *slots[static_cast<std::size_t>(slot)];
    if (r.length > size) continue;  // its data never arrived
    const bool matches =
        r.tail_sha256.empty() ||
        (r.tail_bytes <= r.length && tail_matches(r.length - r.tail_bytes, r.tail_bytes, r.tail_sha256));
    if (matches) return {slot, r.length, true, static_cast<int>(mine.size())};
  }
  RecordChoice best{-1, size, false, static_cast<int>(mine.size())};
  for (int slot : mine) {
    const std::uint64_t length = slots[static_cast<std::size_t>(slot)]->length;
    if (length <= size && (best.slot < 0 || length > best.length)) {
      best.slot = slot;
      best.length = length;
    }
  }
  return best;
}

int SlotToWrite(const LengthSlots& slots, int current) {
  const int first = kFirstWrittenSlot, second = kFirstWrittenSlot + 1;
  if (current == first) return second;
  if (current == second) return first;
  const auto& a = slots[first];
  const auto& b = slots[second];
  // Neither is current: overwrite the older.
  return !a || (b && a->sequence <= b->sequence) ? first : second;
}

}  // namespace tessadon::sim

/*
 * Packs length records into fixed-size sidecar slots, reads them back, and decides which one to
 * believe and which slot to overwrite next. DecodeLengthSlots yields the slots that the other
 * functions work on; ChooseRecord picks a record at start-up, and the slot it picks can serve as
 * `current` for SlotToWrite. Nothing here touches a file: the tail is checked through the
 * callback.
 */
#include "sim/state/length_record.h"

#include <algorithm>
#include <vector>

#include "common/fs/record_codec.h"

namespace tessadon::sim {
namespace {

constexpr std::string_view kOldMagic = "TSL1";
constexpr std::string_view kMagic = "TSL2";
constexpr std::size_t kOldSlotBytes = 32;
constexpr std::size_t kSlotBytes = 72;

std::size_t SlotBytes(int slot) { return slot < kFirstWrittenSlot ? kOldSlotBytes : kSlotBytes; }

// The size of the slot alone selects the format, so the caller must pass exactly 32 or 72 bytes.
std::optional<LengthRecord> Decode(std::string_view slot) {
  const std::string_view magic = slot.size() == kOldSlotBytes ? kOldMagic : kMagic;
  tools::RecordReader reader(slot);
  std::string_view found, digest;
  LengthRecord r;
  if (!reader.Bytes(magic.size(), &found) || found != magic || !tools::CheckHolds(slot) ||
      !reader.Number(8, &r.sequence) || !reader.Number(8, &r.inode) || !reader.Number(8, &r.length))
    return std::nullopt;
  if (slot.size() == kSlotBytes) {
    if (!reader.Number(8, &r.tail_bytes) || !reader.Bytes(tools::kDigestBytes, &digest))
      return std::nullopt;
    r.tail_sha256.assign(digest);
  }
  return r;
}

}  // namespace

// The slots start at 0, 32, 64 and 136, so a full sidecar has 208 bytes.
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
      slots[static_cast<std::size_t>(slot)] = Decode(sidecar.substr(at, SlotBytes(slot)));
  }
  return slots;
}

std::string EncodeLengthSlot(const LengthRecord& r) {
  const bool old = r.tail_sha256.empty();
  tools::RecordWriter slot;
  slot.Bytes(old ? kOldMagic : kMagic).Number(r.sequence, 8).Number(r.inode, 8).Number(r.length, 8);
  if (!old) {
    // Cut or padded to the fixed width, since another length would shift the seal and change the
    // slot's size.
    std::string digest = r.tail_sha256.substr(0, tools::kDigestBytes);
    digest.resize(tools::kDigestBytes, '\0');
    slot.Number(r.tail_bytes, 8).Bytes(digest);
  }
  return slot.Sealed();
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
    // The tail must fit in the length before the subtraction, which is unsigned and would wrap.
    const bool matches =
        r.tail_sha256.empty() ||
        (r.tail_bytes <= r.length && tail_matches(r.length - r.tail_bytes, r.tail_bytes, r.tail_sha256));
    if (matches) return {slot, r.length, true, static_cast<int>(mine.size())};
  }
  // With a file of 100 bytes and unmatched records of 80, 90 and 120, the 90 is kept. If none
  // fits, slot stays -1 and the length is the file's size. Equal lengths keep the newer record, as
  // `mine` is sorted newest first.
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

// With sequences 5 and 7 in the written slots and neither current, the slot holding 5 is used; an
// empty slot goes before a filled one.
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

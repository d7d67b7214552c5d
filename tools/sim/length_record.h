// The acknowledged length of an uploaded file, kept in a small sidecar file
// so that an append interrupted by a crash can be cut back on the next start
// without copying the file.
//
// The sidecar holds two fixed-size slots, each with a sequence number, the
// inode of the file it speaks of, the length and a checksum. A writer always
// writes the slot that does not hold the current file's record, so a torn
// write, or a record written for a file that never took the name, leaves
// the other one readable. One record costs one small write and one data
// sync.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessadon::sim {

struct LengthRecord {
  std::uint64_t sequence = 0;
  // The file the record speaks of: a NEW upload renames a fresh file into
  // place, so a record of another inode is not about the file in place.
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
};

// The two slots as read; a short, damaged or missing slot is empty.
using LengthSlots = std::array<std::optional<LengthRecord>, 2>;

constexpr std::size_t kLengthSlotBytes = 32;

LengthSlots DecodeLengthSlots(std::string_view sidecar);
// The slot bytes of `record`, to be written at SlotOffset(slot).
std::string EncodeLengthSlot(const LengthRecord& record);
constexpr off_t SlotOffset(int slot) { return static_cast<off_t>(slot * kLengthSlotBytes); }

// The slot with the highest sequence among those whose inode is `inode`;
// -1 when none speaks of it.
int MatchingSlot(const LengthSlots& slots, std::uint64_t inode);
// One more than the highest sequence in either slot (0 when both are empty).
std::uint64_t NextSequence(const LengthSlots& slots);

}  // namespace tessadon::sim

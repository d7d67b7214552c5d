// The acknowledged length of an uploaded file, kept in a small sidecar file
// so that an append interrupted by a crash can be cut back on the next start
// without copying the file.
//
// A record names the inode of the file it speaks of, its length, and the
// SHA-256 of its tail: the last chunk written, the bytes ending at the
// length. With the tail, start-up can tell a record whose data reached the
// disk from one whose data did not, so the data and the record can be synced
// at the same time.
//
// The sidecar holds two written slots, and a writer always writes the slot
// that does not hold the current file's record: a torn write, a record whose
// data never arrived, or a record for a file that never took the name leaves
// the other one to fall back on. Bytes 0-63 are the two 32-byte slots of older
// stores (no tail, trusted by length); they are read, never written.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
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
  std::uint64_t tail_bytes = 0;
  // The 32 digest bytes of the tail; empty in a record of the older format.
  std::string tail_sha256;
};

// Slots 0 and 1: the older format, read only. Slots 2 and 3: written.
constexpr int kSlotCount = 4;
constexpr int kFirstWrittenSlot = 2;
using LengthSlots = std::array<std::optional<LengthRecord>, kSlotCount>;

// A short, damaged or missing slot is empty.
LengthSlots DecodeLengthSlots(std::string_view sidecar);
// The slot bytes of `record`, to be written at SlotOffset(slot): the older
// format when it has no tail (kept for tests of older stores).
std::string EncodeLengthSlot(const LengthRecord& record);
off_t SlotOffset(int slot);

// One more than the highest sequence in any slot (0 when all are empty).
std::uint64_t NextSequence(const LengthSlots& slots);

// Whether the `bytes` bytes at `offset` of the file hash to `sha256`.
using TailCheck =
    std::function<bool(std::uint64_t offset, std::uint64_t bytes, const std::string& sha256)>;

struct RecordChoice {
  int slot = -1;             // -1: no record speaks of the file
  std::uint64_t length = 0;  // what the file keeps
  bool verified = false;     // the slot's tail matches the file
  int records = 0;           // slots that speak of the file
};

// The newest slot of `inode` whose tail matches the file (a slot without a
// tail matches when the file holds its length). When none does, the longest
// recorded length the file holds, unverified; when there is none either, the
// file as it is.
RecordChoice ChooseRecord(const LengthSlots& slots, std::uint64_t inode, std::uint64_t size,
                          const TailCheck& tail_matches);

// The written slot to use next, never `current`.
int SlotToWrite(const LengthSlots& slots, int current);

}  // namespace tessadon::sim

// The acknowledged length of an uploaded file, kept in a small sidecar file
// so that an append interrupted by a crash can be cut back on the next start
// without copying the file.
//
// The sidecar holds two fixed-size slots written in turn, each with a
// sequence number and a checksum; the valid slot with the higher sequence
// wins, so a torn slot write leaves the previous record readable. One record
// costs one small write and one data sync.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessadon::sim {

struct LengthRecord {
  std::uint64_t sequence = 0;
  // The file the record speaks of: a NEW upload renames a fresh file into
  // place, so a record of another inode is older than the file.
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
};

// Reads the newest valid slot; false when there is none (or no file).
bool ReadLengthRecord(const std::filesystem::path& path, LengthRecord* record);

// Writes `record` into the slot its sequence selects and syncs it. Creates
// the sidecar (mode 0600) when missing; *created tells the caller to sync
// the folder.
bool WriteLengthRecord(const std::filesystem::path& path, const LengthRecord& record,
                       bool* created, std::string* error);

}  // namespace tessadon::sim

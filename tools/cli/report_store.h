// Durable storage of received plate reports under one folder: each image a
// file named so that names sort by arrival and never collide, and one JSON
// line per report appended to reports.jsonl. A report counts as stored only
// once all of it is on disk (fsync of the files, the folder and the log).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "gens/devmgt.pb.h"

namespace tessadon::cli {

class ReportStore {
 public:
  static constexpr const char* kLogName = "reports.jsonl";

  // Creates the folder when missing and continues the numbering of the
  // reports already in it.
  bool Open(const std::filesystem::path& dir, std::string* error);

  // Stores one report and returns its JSON line (without the line end).
  // On failure nothing of the report is left behind. Safe to call from
  // several threads; reports are stored one at a time.
  bool Store(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
             const std::string& peer, std::string* line, std::string* error);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  bool StoreLocked(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                   const std::string& peer, std::uint64_t sequence, std::string* line,
                   std::string* error, bool* name_taken);

  std::mutex mutex_;
  std::filesystem::path dir_;
  std::uint64_t next_sequence_ = 1;
};

// The sequence number of a file name this store writes, or 0.
std::uint64_t ReportSequenceOf(const std::string& file_name);

}  // namespace tessadon::cli

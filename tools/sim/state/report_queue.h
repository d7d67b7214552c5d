// Plate reports waiting for the management server, kept in the state folder
// under reports/ so that neither a slow server nor a restart loses one. Each
// report is a file NNNNNNNNNNNNNNNNNNNN.report (a number that only grows, so
// the names sort oldest first) holding a header (magic, length, SHA-256 of
// the bytes) and the serialised report. A report is taken only once its file
// is synced, renamed into place and the folder synced. The counts of
// delivered, retried and dropped reports are kept in reports/counts.json.
//
// Every method may be called from many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/fs/private_folder.h"

namespace tessadon::sim {

struct ReportCounts {
  std::uint64_t queued = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t delivered = 0;
  std::uint64_t retried = 0;
  std::uint64_t dropped = 0;
};

class ReportQueue {
 public:
  static constexpr const char* kFolder = "reports";

  // Makes reports/ when missing and loads what it holds: leftovers of cut
  // writes and torn reports of ours are removed, anything else that is not
  // a report of ours is left alone with a warning. `folder` must outlive
  // the queue.
  static std::unique_ptr<ReportQueue> Open(const tools::PrivateFolder* folder,
                                           std::uint64_t max_bytes, std::string* error);

  // Stores `report` durably; to make room the oldest reports are dropped.
  // False (nothing stored) when it cannot be written or alone exceeds the
  // bound.
  bool Push(std::string_view report, std::string* error);

  // The oldest report nobody has taken, marked as taken; false when none.
  bool Take(std::uint64_t* id, std::string* report);
  // Gives a taken report back to the queue.
  void Release(std::uint64_t id);
  // A taken report was delivered: removed for good. One dropped while its
  // post was under way counts as delivered, not dropped.
  void Delivered(std::uint64_t id);
  // A taken report that cannot be posted at all: removed and counted as
  // dropped.
  void Discard(std::uint64_t id);
  void Retried();
  // False once the report was dropped to make room.
  bool Holds(std::uint64_t id) const;
  bool HasUntaken() const;

  ReportCounts counts() const;

  // For `status`: what the folder holds, read only.
  static bool Inspect(const tools::PrivateFolder& folder, ReportCounts* counts, std::string* error);

 private:
  ReportQueue(const tools::PrivateFolder* folder, std::uint64_t max_bytes);
  bool Load(std::string* error);
  bool ReadReport(std::uint64_t id, std::string* report) const;
  void RemoveFile(std::uint64_t id);
  // Called with mutex_ held: forgets `id` and counts it dropped; true if it
  // was held.
  bool DropLocked(std::uint64_t id);
  void SaveCounts();

  const tools::PrivateFolder* folder_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> sizes_;  // by id, the file's bytes
  std::set<std::uint64_t> taken_;
  std::set<std::uint64_t> dropped_while_taken_;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_id_ = 1;
  ReportCounts counts_;
};

// The id in a queue file's name, or 0 for a name that is not one.
std::uint64_t QueuedReportId(std::string_view name);

}  // namespace tessadon::sim

// Plate reports waiting for the management server, kept in the state folder
// under reports/ so that neither a slow server nor a restart loses one. Each
// report is a file NNNNNNNNNNNNNNNNNNNN.report (a number that only grows, so
// the names sort oldest first) holding a header (magic, length, SHA-256 of
// the bytes) and the serialised report. A report is taken only once its file
// is synced, renamed into place and the folder synced. A report the server
// keeps refusing is moved aside to reports/refused/, kept for the operator
// and no longer posted. The counts of delivered, retried, dropped and
// refused reports are kept in reports/counts.json.
//
// Every method may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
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
  std::uint64_t refused = 0;  // moved aside to reports/refused/
};

// What the queue knows of a report's failed posts since it was queued (or
// the server changed).
struct PostFailures {
  std::uint32_t attempts = 0;
  std::uint32_t refusals = 0;  // answers that refused this report itself
};

class ReportQueue {
 public:
  static constexpr const char* kFolder = "reports";
  static constexpr const char* kRefusedFolder = "reports/refused";
  // Ids at or above this are refused at load like a damaged file, so that
  // a planted name cannot make the next ids wrap.
  static constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 62;
  using Clock = std::chrono::steady_clock;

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

  // The oldest report nobody has taken and whose wait after a failed post
  // is over, marked as taken; false when none.
  bool Take(std::uint64_t* id, std::string* report);
  // When the next untaken report may be taken (now or later); none when
  // every report is taken.
  std::optional<Clock::time_point> NextDue() const;
  // Gives a taken report back to the queue, to be taken again at once.
  void Release(std::uint64_t id);
  // A post of the taken report `id` failed (`refused`: the answer refused
  // this report); counts it and returns the failures so far.
  PostFailures Failed(std::uint64_t id, bool refused);
  // Gives a taken report back, not to be taken again before `delay` is
  // over, so that the reports behind it go first.
  void Defer(std::uint64_t id, std::chrono::milliseconds delay);
  // Every report may be taken at once again, its failures forgotten (a new
  // server).
  void ForgetFailures();
  // A taken report the server keeps refusing: moved to reports/refused/
  // and counted; false (the report given back) when it cannot be moved.
  bool MoveAside(std::uint64_t id, std::string* error);
  // A taken report was delivered: removed for good. One dropped while its
  // post was under way counts as delivered, not dropped.
  void Delivered(std::uint64_t id);
  // A taken report that cannot be posted at all: removed and counted as
  // dropped.
  void Discard(std::uint64_t id);
  // False once the report was dropped to make room.
  bool Holds(std::uint64_t id) const;

  ReportCounts counts() const;

  // For `status`: what the folder holds, read only.
  static bool Inspect(const tools::PrivateFolder& folder, ReportCounts* counts, std::string* error);

 private:
  ReportQueue(const tools::PrivateFolder* folder, std::uint64_t max_bytes);
  bool Load(std::string* error);
  bool ReadReport(std::uint64_t id, std::string* report) const;
  void RemoveFile(std::uint64_t id);
  // Called with mutex_ held: forgets `id` (taken, waiting, its bytes);
  // true if it was held.
  bool ForgetLocked(std::uint64_t id);
  // The same, counted as dropped.
  bool DropLocked(std::uint64_t id);
  void SaveCounts();

  const tools::PrivateFolder* folder_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> sizes_;  // by id, the file's bytes
  std::set<std::uint64_t> taken_;
  std::set<std::uint64_t> dropped_while_taken_;
  struct Retry {
    Clock::time_point due;
    PostFailures failures;
  };
  std::map<std::uint64_t, Retry> retries_;  // reports that failed a post
  std::uint64_t bytes_ = 0;
  std::uint64_t next_id_ = 1;
  ReportCounts counts_;
};

// The id in a queue file's name, or 0 for a name that is not one.
std::uint64_t QueuedReportId(std::string_view name);

}  // namespace tessadon::sim

/*
 * Holds serialised reports on disk, one file each, while a map in memory tracks their sizes. Push
 * reserves room and writes the file; Take hands out the lowest id that is free and due, and the
 * hold ends with Delivered, Defer, Release, MoveAside or Discard, with Failed counting a failed
 * post in between. mutex_ guards this bookkeeping, while report files are read, written and
 * removed outside it. Load rebuilds the state from the folder before the queue is handed to
 * anyone.
 */
#include "sim/state/report_queue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/fs/record_codec.h"

namespace tessadon::sim {

using tools::EntryKind;
using tools::FolderEntry;
using tools::FolderError;
using tools::PrivateFolder;

namespace {

constexpr std::string_view kMagic = "TSDNRPQ1";
constexpr std::string_view kSuffix = ".report";
constexpr std::size_t kIdDigits = 20;
constexpr const char* kCountsFile = "counts.json";

std::string Rel(std::string_view leaf) {
  return std::string(ReportQueue::kFolder) + "/" + std::string(leaf);
}

// Zero padding makes the order of names the order of ids: 7 becomes 00000000000000000007.report.
// Twenty digits hold any 64-bit number.
std::string FileName(std::uint64_t id) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020" PRIu64, id);
  return digits + std::string(kSuffix);
}

// The header takes 8 + 8 + 32 = 48 bytes, so a report of 10 bytes makes a file of 58. The queue's
// bound and byte totals count whole files, header included.
std::string Encode(std::string_view report) {
  return tools::RecordWriter()
      .Bytes(kMagic)
      .Number(report.size(), 8)
      .Digest(report)
      .Bytes(report)
      .Take();
}

// The difference decides what Load may delete: a torn file is removed, a foreign one stays. A file
// too short for the magic is foreign.
enum class Decoded { kReport, kTorn, kForeign };

// kTorn: our magic, but the length or the digest does not hold.
Decoded Decode(std::string_view file, std::string* report) {
  tools::RecordReader reader(file);
  std::string_view magic, digest;
  if (!reader.Bytes(kMagic.size(), &magic) || magic != kMagic) return Decoded::kForeign;
  std::uint64_t length = 0;
  if (!reader.Number(8, &length) || !reader.Bytes(tools::kDigestBytes, &digest) ||
      reader.rest().size() != length || !tools::DigestMatches(digest, reader.rest()))
    return Decoded::kTorn;
  report->assign(reader.rest());
  return Decoded::kReport;
}

// A missing file is a success and leaves the counts as they were.
bool ReadCounts(const PrivateFolder& folder, ReportCounts* counts, std::string* warning) {
  std::string text;
  bool present = false;
  FolderError e;
  if (!folder.ReadFile(Rel(kCountsFile), &text, &present, &e)) {
    *warning = e.message;
    return false;
  }
  if (!present) return true;
  // Parsing without exceptions gives a discarded value for bad text, which the is_object test in
  // `get` then turns down.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto get = [&](const char* key, std::uint64_t* value) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned()) return false;
    *value = j[key].get<std::uint64_t>();
    return true;
  };
  // "refused" came later: a file without it is not damaged.
  if (get("delivered", &counts->delivered) && get("retried", &counts->retried) &&
      get("dropped", &counts->dropped) && (!j.contains("refused") || get("refused", &counts->refused)))
    return true;
  *warning = Rel(kCountsFile) + " is damaged";
  // Keys read before the bad one are already stored, so all four are cleared. The queued fields
  // are left alone, because Inspect has filled them by then.
  counts->delivered = counts->retried = counts->dropped = counts->refused = 0;
  return false;
}

}  // namespace

// Zero can stand for "no id" because the queue numbers its reports from 1; a name of twenty zeros
// is turned down as well.
std::uint64_t QueuedReportId(std::string_view name) {
  if (name.size() != kIdDigits + kSuffix.size() || name.substr(kIdDigits) != kSuffix) return 0;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < kIdDigits; ++i) {
    const char c = name[i];
    // The bound is tested before multiplying, so that id * 10 + 9 still fits in 64 bits.
    if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) return 0;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

ReportQueue::ReportQueue(const PrivateFolder* folder, std::uint64_t max_bytes)
    : folder_(folder), max_bytes_(max_bytes) {}

std::unique_ptr<ReportQueue> ReportQueue::Open(const PrivateFolder* folder, std::uint64_t max_bytes,
                                               std::string* error) {
  std::unique_ptr<ReportQueue> queue(new ReportQueue(folder, max_bytes));
  if (!queue->Load(error)) return nullptr;
  return queue;
}

// Runs before the queue is shared, so it takes no lock. It does not apply max_bytes_: a folder
// already over the bound is cut down by the next Push.
bool ReportQueue::Load(std::string* error) {
  FolderError e;
  std::vector<FolderEntry> entries;
  bool present = false;
  if (!folder_->MakeFolder(kFolder, &e) || !folder_->RemoveLeftovers(kFolder, &e) ||
      !folder_->List(kFolder, &entries, &present, &e)) {
    *error = folder_->path().string() + ": " + e.message;
    return false;
  }
  std::string warning;
  if (!ReadCounts(*folder_, &counts_, &warning))
    spdlog::warn("{}; the report counts start again from 0", warning);
  bool removed = false;
  for (const FolderEntry& entry : entries) {
    if (entry.name == kCountsFile) continue;
    if (Rel(entry.name) == kRefusedFolder && entry.kind == EntryKind::kFolder) continue;
    const std::uint64_t id = QueuedReportId(entry.name);
    if (id == 0 || entry.kind != EntryKind::kFile) {
      spdlog::warn("{} is not a queued report; left alone", Rel(entry.name));
      continue;
    }
    if (id >= kIdLimit) {
      spdlog::warn("{} has a number too large for a queued report; left alone", Rel(entry.name));
      continue;
    }
    // Raised before the file is read, so that a file left in place as foreign or unreadable never
    // has its name reused by a new report.
    next_id_ = std::max(next_id_, id + 1);
    std::string bytes, report;
    bool still = false;
    if (!folder_->ReadFile(Rel(entry.name), &bytes, &still, &e)) {
      spdlog::warn("{}; the report is skipped", e.message);
      continue;
    }
    if (!still) continue;
    switch (Decode(bytes, &report)) {
      case Decoded::kReport:
        sizes_[id] = bytes.size();
        bytes_ += bytes.size();
        break;
      case Decoded::kTorn:
        spdlog::warn("{} is a queued report cut short; removed", Rel(entry.name));
        if (!folder_->Remove(Rel(entry.name), &e)) spdlog::warn("{}", e.message);
        removed = true;
        break;
      case Decoded::kForeign:
        spdlog::warn("{} is not a queued report of this device; left alone", Rel(entry.name));
        break;
    }
  }
  // One sync of the folder covers all the removals above.
  if (removed && !folder_->Sync(kFolder, &e)) spdlog::warn("{}", e.message);
  if (!sizes_.empty())
    spdlog::info("{} queued report(s), {} bytes, waiting for the management server",
                 sizes_.size(), bytes_);
  return true;
}

// Works in three steps: reserve an id and the bytes under the lock, write the file without it,
// then enter the report in sizes_. Take therefore cannot find a report whose file is not yet in
// place.
bool ReportQueue::Push(std::string_view report, std::string* error) {
  const std::string file = Encode(report);
  if (file.size() > max_bytes_) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.dropped;
    SaveCounts();
    *error = "a report of " + std::to_string(file.size()) +
             " bytes is larger than the whole report queue (--report-queue-bytes)";
    return false;
  }
  std::uint64_t id = 0;
  std::vector<std::uint64_t> dropped;
  {
    // With a bound of 100, files of 40, 30 and 20 and a new one of 50, the total would be 140;
    // dropping the 40 brings it to exactly 100, which is allowed.
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    // Room is made before the write, so that the folder never holds more.
    while (!sizes_.empty() && bytes_ + file.size() > max_bytes_) {
      dropped.push_back(sizes_.begin()->first);
      DropLocked(dropped.back());
    }
    // Reserved now, so that a Push running at the same time counts these bytes too.
    bytes_ += file.size();
  }
  for (std::uint64_t old : dropped) {
    spdlog::warn("report queue full: the oldest report was dropped");
    RemoveFile(old);
  }
  FolderError e;
  if (!folder_->ReplaceFile(Rel(FileName(id)), file, &e)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the reservation is undone; the id stays used and the reports dropped for room stay
    // dropped.
    bytes_ -= file.size();
    *error = e.message;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sizes_[id] = file.size();
  return true;
}

// Runs without the lock, so a Push that drops this report may remove its file first; that shows
// here as a file that has gone.
bool ReportQueue::ReadReport(std::uint64_t id, std::string* report) const {
  std::string bytes;
  bool present = false;
  FolderError e;
  if (!folder_->ReadFile(Rel(FileName(id)), &bytes, &present, &e)) {
    spdlog::warn("{}", e.message);
    return false;
  }
  if (!present) {
    spdlog::warn("{} has gone", Rel(FileName(id)));
    return false;
  }
  if (Decode(bytes, report) != Decoded::kReport) {
    spdlog::warn("{} is damaged", Rel(FileName(id)));
    return false;
  }
  return true;
}

// Each unreadable report is discarded and the search starts over; as Discard takes it out of
// sizes_, the loop comes to an end.
bool ReportQueue::Take(std::uint64_t* id, std::string* report) {
  for (;;) {
    std::uint64_t candidate = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Clock::time_point now = Clock::now();
      // The map is ordered by id, so the first match is the oldest. A report still waiting is
      // passed over, not waited for.
      for (const auto& [queued, size] : sizes_) {
        if (taken_.count(queued) != 0) continue;
        auto retry = retries_.find(queued);
        if (retry != retries_.end() && retry->second.due > now) continue;
        candidate = queued;
        break;
      }
      if (candidate == 0) return false;
      // Marked before the lock is let go, so that two callers cannot get the same report.
      taken_.insert(candidate);
    }
    if (ReadReport(candidate, report)) {
      *id = candidate;
      return true;
    }
    // Unreadable now: it is dropped rather than tried for ever.
    Discard(candidate);
  }
}

std::optional<ReportQueue::Clock::time_point> ReportQueue::NextDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> next;
  for (const auto& [queued, size] : sizes_) {
    if (taken_.count(queued) != 0) continue;
    auto retry = retries_.find(queued);
    // No failed post on record means no wait, and nothing can be due sooner.
    if (retry == retries_.end()) return Clock::now();
    if (!next || retry->second.due < *next) next = retry->second.due;
  }
  return next;
}

// The report stays taken, so the caller still has to end the hold. If it was dropped during the
// post, the retry is counted but the returned failures are zero.
PostFailures ReportQueue::Failed(std::uint64_t id, bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.retried;
  SaveCounts();
  if (sizes_.count(id) == 0) return {};
  PostFailures& failures = retries_[id].failures;
  ++failures.attempts;
  if (refused) ++failures.refusals;
  return failures;
}

void ReportQueue::Defer(std::uint64_t id, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  taken_.erase(id);
  dropped_while_taken_.erase(id);
  // A dropped report gets no entry, which nothing would clear later. The failures counted so far
  // are kept.
  if (sizes_.count(id) != 0) retries_[id].due = Clock::now() + delay;
}

void ReportQueue::ForgetFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears the waits along with the failures; reports being posted stay in taken_ and are not
  // handed out twice.
  retries_.clear();
}

bool ReportQueue::MoveAside(std::uint64_t id, std::string* error) {
  FolderError e;
  const std::string name = FileName(id);
  // The new name is synced before the old one goes, so that a power cut
  // leaves the report in one place or the other.
  if (!folder_->MakeFolder(kRefusedFolder, &e) ||
      !folder_->Rename(Rel(name), std::string(kRefusedFolder) + "/" + name, &e) ||
      !folder_->Sync(kRefusedFolder, &e) || !folder_->Sync(kFolder, &e)) {
    *error = e.message;
    // Release locks mutex_ itself, so it must be called before the lock below is taken.
    Release(id);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_while_taken_.erase(id);
  ForgetLocked(id);
  ++counts_.refused;
  SaveCounts();
  return true;
}

// False means the report was dropped earlier, and whoever dropped it removes the file. Delivered
// and Discard rely on this to leave that file alone.
bool ReportQueue::ForgetLocked(std::uint64_t id) {
  taken_.erase(id);
  retries_.erase(id);
  auto it = sizes_.find(id);
  if (it == sizes_.end()) return false;
  bytes_ -= it->second;
  sizes_.erase(it);
  return true;
}

bool ReportQueue::DropLocked(std::uint64_t id) {
  // Must come before ForgetLocked, which erases the id from taken_.
  if (taken_.count(id) != 0) dropped_while_taken_.insert(id);
  if (!ForgetLocked(id)) return false;
  ++counts_.dropped;
  SaveCounts();
  return true;
}

// A report that Push has already dropped is not counted again, since DropLocked then finds nothing
// to forget.
void ReportQueue::Discard(std::uint64_t id) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = DropLocked(id);
    // DropLocked has just set this mark for the taken report; no delivery will follow to use it.
    dropped_while_taken_.erase(id);
  }
  if (held) RemoveFile(id);
}

void ReportQueue::Release(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  taken_.erase(id);
  dropped_while_taken_.erase(id);
  auto retry = retries_.find(id);
  // Only the wait ends; the failure counts remain.
  if (retry != retries_.end()) retry->second.due = Clock::now();
}

void ReportQueue::Delivered(std::uint64_t id) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = ForgetLocked(id);
    // If Push drops the report during its post, dropped goes from 3 to 4; the delivery then puts
    // it back to 3 and adds one to delivered.
    if (dropped_while_taken_.erase(id) != 0) --counts_.dropped;
    ++counts_.delivered;
    SaveCounts();
  }
  if (held) RemoveFile(id);
}

bool ReportQueue::Holds(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizes_.count(id) != 0;
}

// The queued figures are taken from the live state. During a Push, queued_bytes already includes
// the file being written, while queued does not.
ReportCounts ReportQueue::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReportCounts c = counts_;
  c.queued = sizes_.size();
  c.queued_bytes = bytes_;
  return c;
}

// Called without mutex_, as it works on the disk. A file that could not be removed is queued again
// by the next Load.
void ReportQueue::RemoveFile(std::uint64_t id) {
  FolderError e;
  if (!folder_->Remove(Rel(FileName(id)), &e) || !folder_->Sync(kFolder, &e))
    spdlog::warn("{}", e.message);
}

// Called with mutex_ held. A lost update of the counts loses no report.
void ReportQueue::SaveCounts() {
  // The queued figures are not saved, because Load works them out from the files.
  nlohmann::json j = {{"delivered", counts_.delivered},
                      {"retried", counts_.retried},
                      {"dropped", counts_.dropped},
                      {"refused", counts_.refused}};
  FolderError e;
  if (!folder_->ReplaceFile(Rel(kCountsFile), j.dump() + "\n", &e))
    spdlog::warn("{}", e.message);
}

// Adds to the queued fields, so `counts` should come in zeroed. Unlike Load, it passes over torn
// files without removing them.
bool ReportQueue::Inspect(const PrivateFolder& folder, ReportCounts* counts, std::string* error) {
  std::vector<FolderEntry> entries;
  bool present = false;
  FolderError e;
  if (!folder.List(kFolder, &entries, &present, &e)) {
    *error = e.message;
    return false;
  }
  for (const FolderEntry& entry : entries) {
    if (entry.kind != EntryKind::kFile || QueuedReportId(entry.name) == 0) continue;
    std::string bytes, report;
    bool still = false;
    if (!folder.ReadFile(Rel(entry.name), &bytes, &still, &e)) {
      *error = e.message;
      return false;
    }
    if (!still || Decode(bytes, &report) != Decoded::kReport) continue;
    ++counts->queued;
    counts->queued_bytes += bytes.size();
  }
  // Damaged counts lose no report: they read as zero, as serve starts them.
  std::string warning;
  ReadCounts(folder, counts, &warning);
  return true;
}

}  // namespace tessadon::sim

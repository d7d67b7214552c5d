/*
 * Stores plate reports in a private folder: images as numbered files, and one log line per report.
 * Open rebuilds the known digests from the log and sets the next number, so it must succeed before
 * Store is called. Store hashes each report; a repeat gets just a log line pointing at the first,
 * while a new one goes through StoreNew, which writes images, syncs the folder and then appends
 * the line. Concurrent calls share an atomic counter, a digest table under one mutex and the log
 * under another.
 */
#include "cli/store/jsonl/jsonl_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/store/report_line.h"
#include "common/crypto/sha256.h"
#include "common/image/image_type.h"
#include "common/text/utc_time.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// FileName writes this prefix and ReportSequenceOf looks for it, so changing it hides existing
// files from the numbering.
constexpr const char* kPrefix = "report-";
// Created for the owner alone; the path given may be a link, nothing in the
// folder is followed. Plate numbers and pictures of cars are nobody else's
// business.
const tools::PrivateFolder::Options kFolder = {
    true, tools::PrivateFolder::Others::kRefuseWriters, nullptr, true, true, "folder"};
// Both the zero padding in FileName and the fewest digits ReportSequenceOf accepts. Raising it
// would make names already on disk read as 0.
constexpr int kSequenceDigits = 8;
// Another writer in the same folder takes names too; give up after this.
constexpr int kMaxNameAttempts = 1000;

std::string FileName(std::uint64_t sequence, const std::string& suffix) {
  char number[32];
  std::snprintf(number, sizeof number, "%0*llu", kSequenceDigits,
                static_cast<unsigned long long>(sequence));
  return kPrefix + std::string(number) + suffix;
}

}  // namespace

// Returns 0 for a name that isn't a report's: "report-00000042-plate1" gives 42, "report-42" gives
// 0. Numbers longer than eight digits are accepted too.
std::uint64_t ReportSequenceOf(const std::string& name) {
  const std::size_t prefix = std::strlen(kPrefix);
  if (name.size() < prefix + kSequenceDigits || name.compare(0, prefix, kPrefix) != 0) return 0;
  std::uint64_t sequence = 0;
  std::size_t i = prefix;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Checked before multiplying: at the limit, ten times the value plus 9 still fits in 64 bits.
    if (sequence > (UINT64_MAX - 9) / 10) return 0;
    sequence = sequence * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return i - prefix >= static_cast<std::size_t>(kSequenceDigits) ? sequence : 0;
}

bool ReportStore::Open(const std::filesystem::path& dir, std::string* error) {
  std::vector<std::string> warnings;
  // Called by the log while it opens, to refill the digest table; an entry that isn't valid hex of
  // the right length is skipped.
  const auto remember = [this](std::uint64_t sequence, std::string_view hex) {
    std::string bytes;
    tools::Sha256Digest digest;
    if (!tools::FromHex(hex, &bytes) || bytes.size() != digest.size()) return;
    std::memcpy(digest.data(), bytes.data(), digest.size());
    digests_.Add(digest, sequence);
  };
  const bool opened = folder_.Open(dir, kFolder, &warnings, error) &&
                      log_.Open(&folder_, &warnings, error, remember);
  // Comes before the check so that warnings are passed on even when opening failed.
  Warn(warnings);
  if (!opened) return false;
  // Reports without images have no files: the log keeps their numbers. Files
  // left without a line (a crash, another writer) move the numbering on too.
  std::uint64_t highest = log_.highest_sequence();
  std::vector<std::string> names;
  if (!folder_.List(&names, error)) return false;
  for (const std::string& name : names) highest = std::max(highest, ReportSequenceOf(name));
  // An empty folder and log give 1, which keeps 0 free to mean "no report".
  next_sequence_ = highest + 1;
  return true;
}

bool ReportStore::Store(const hisi::PlateInfoRequest& report, const std::string& peer,
                        const StoreWait& /*wait*/, StoredReport* stored, std::string* error) {
  const tools::Sha256Digest digest = tools::Sha256(report.SerializeAsString());
  ReportDigest mark{tools::ToHex(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                  digest.size())),
                    0};
  {
    std::unique_lock<std::mutex> lock(digest_mutex_);
    // If another thread is storing the same report, wait for its outcome: success makes this one a
    // repeat, failure lets this one try as new. The lookup and the insert stay under the same
    // lock, so two threads can't both claim a digest.
    digest_settled_.wait(lock, [&] { return storing_.count(digest) == 0; });
    mark.repeat_of = digests_.Find(digest);
    if (mark.repeat_of == 0) storing_.insert(digest);
  }
  *stored = StoredReport{};
  stored->sha256_hex = mark.sha256_hex;
  stored->repeat = mark.repeat_of != 0;
  if (stored->repeat) {
    // Its images are on disk under the first seq already.
    stored->seq = next_sequence_.fetch_add(1);
    stored->line = ReportLine(report, stored->seq, mark, tools::FormatUtcTime(std::time(nullptr)),
                              peer, ReportImages{});
    return AppendLine(stored->line, error);
  }
  const bool ok = StoreNew(report, mark, peer, stored, error);
  {
    // Releasing the claim and recording the digest happen under one lock, so a waiter never finds
    // the digest in neither place.
    std::lock_guard<std::mutex> lock(digest_mutex_);
    storing_.erase(digest);
    if (ok) digests_.Add(digest, stored->seq);
  }
  // Wakes all, since the waiters may be waiting for different digests.
  digest_settled_.notify_all();
  return ok;
}

bool ReportStore::StoreNew(const hisi::PlateInfoRequest& report, const ReportDigest& digest,
                           const std::string& peer, StoredReport* stored, std::string* error) {
  ReportImages images;
  std::vector<std::string> created;
  std::uint64_t sequence = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxNameAttempts) {
      *error = "no free report name in " + dir().string();
      return false;
    }
    bool name_taken = false;
    sequence = next_sequence_.fetch_add(1);
    // When a name is taken, the files already written under this number are removed and the next
    // number is tried, so one report's images share one number. Any other failure ends the loop.
    if (SaveImages(report, sequence, &images, &created, &name_taken, error)) break;
    Remove(created);
    created.clear();
    if (!name_taken) return false;
  }
  // Synced before the line is appended, so that the log doesn't name images that a crash could
  // still lose.
  if (!created.empty() && !folder_.Sync(error)) {
    Remove(created);
    return false;
  }
  std::string line = ReportLine(report, sequence, digest,
                                tools::FormatUtcTime(std::time(nullptr)), peer, images);
  if (!AppendLine(line, error)) {
    Remove(created);
    return false;
  }
  stored->seq = sequence;
  stored->images = std::move(images);
  stored->line = std::move(line);
  return true;
}

bool ReportStore::SaveImages(const hisi::PlateInfoRequest& report, std::uint64_t sequence,
                             ReportImages* images, std::vector<std::string>* created,
                             bool* name_taken, std::string* error) {
  auto save = [&](const std::string& image, const std::string& suffix, std::string* path) {
    path->clear();
    if (image.empty()) return true;
    const std::string name = FileName(sequence, suffix + tools::ImageExtension(image));
    if (!folder_.WriteNewFile(name, image, name_taken, error)) return false;
    // Recorded only after a successful write: a file that already had the name belongs to another
    // report and must not be removed on cleanup.
    created->push_back(name);
    *path = (dir() / name).string();
    return true;
  };
  if (!save(report.imagebuffer(), "", &images->report)) return false;
  images->plates.clear();
  for (int i = 0; i < report.plateinfos_size(); ++i) {
    const hisi::BasicPlateInfo& plate = report.plateinfos(i);
    if (!plate.has_imagebuffer()) continue;
    // Keeps plates[i] matched to plate i: with images on the first and third plates, the second
    // entry is an empty path. File names count from 1, so index 2 gives "-plate3".
    images->plates.resize(static_cast<std::size_t>(i) + 1);
    if (!save(plate.imagebuffer(), "-plate" + std::to_string(i + 1), &images->plates.back())) {
      return false;
    }
  }
  return true;
}

bool ReportStore::AppendLine(const std::string& line, std::string* error) {
  std::vector<std::string> warnings;
  bool appended = false;
  {
    // One append at a time. Numbers are taken outside this lock, so lines may land out of numeric
    // order.
    std::lock_guard<std::mutex> lock(log_mutex_);
    appended = folder_.StillInPlace(error) && log_.Append(line, &warnings, error);
  }
  // Runs after the lock is released, so a slow callback doesn't hold up other writers.
  Warn(warnings);
  return appended;
}

void ReportStore::Remove(const std::vector<std::string>& names) {
  if (names.empty()) return;
  for (const std::string& name : names) folder_.Remove(name);
  // Cleanup is best effort; a separate string keeps the caller's original error from being
  // overwritten.
  std::string ignored;
  folder_.Sync(&ignored);
}

void ReportStore::Warn(const std::vector<std::string>& warnings) {
  if (!warn_) return;
  for (const std::string& warning : warnings) warn_(warning);
}

}  // namespace tessadon::cli

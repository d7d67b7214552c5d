// Durable storage of received plate reports under one folder: each image a
// file named after the report's sequence number, so that names never
// collide, and one JSON line per report in reports.jsonl (report_log.h). A
// report counts as stored only once all of it is on disk (fsync of the files,
// the folder and the log). Reports from several senders are stored side by
// side: only taking a number and appending the line take turns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/store/jsonl/recent_digests.h"
#include "cli/store/jsonl/report_log.h"
#include "cli/store/report_sink.h"
#include "common/fs/private_folder.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

class ReportStore final : public ReportSink {
 public:
  static constexpr const char* kLogName = ReportLog::kName;
  using WarningSink = std::function<void(const std::string&)>;

  // Warnings (a folder narrowed, a torn line cut) go to `warn`.
  explicit ReportStore(WarningSink warn = {}) : warn_(std::move(warn)) {}

  // Opens the folder (creating it), repairs the log, and continues the
  // numbering after the highest seq in the log and in the file names.
  bool Open(const std::filesystem::path& dir, std::string* error);

  // Stores one report under a seq of its own and appends its line. On
  // failure nothing of the report is left behind. The lines are in the
  // order the calls succeed.
  //
  // A report whose bytes were stored before (its digest among the recent
  // ones, also from earlier runs) gets a line marked as a repeat, and its
  // images are not written again. A copy that arrives while the first is
  // being stored waits for it. Nothing here waits on others for long:
  // `wait` is not consulted.
  using ReportSink::Store;
  bool Store(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
             const std::string& peer, const StoreWait& wait, StoredReport* stored,
             std::string* error) override;

  // The folder.
  std::string Destination() const override { return dir().string(); }

  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  bool StoreNew(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                const ReportDigest& digest, const std::string& peer, StoredReport* stored,
                std::string* error);
  bool SaveImages(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                  std::uint64_t sequence, ReportImages* images, std::vector<std::string>* created,
                  bool* name_taken, std::string* error);
  bool AppendLine(const std::string& line, std::string* error);
  void Remove(const std::vector<std::string>& names);
  void Warn(const std::vector<std::string>& warnings);

  WarningSink warn_;
  tools::PrivateFolder folder_;
  ReportLog log_;
  std::atomic<std::uint64_t> next_sequence_{1};
  std::mutex log_mutex_;

  std::mutex digest_mutex_;
  std::condition_variable digest_settled_;
  RecentDigests digests_;                   // guarded by digest_mutex_
  std::set<tools::Sha256Digest> storing_;  // guarded by digest_mutex_
};

// The sequence number of a file name this store writes, or 0.
std::uint64_t ReportSequenceOf(const std::string& file_name);

}  // namespace tessadon::cli

// Where `tessadon listen` puts each report it receives: one interface over
// the jsonl folder (jsonl/) and the report database (sql/, SQLite and
// PostgreSQL alike), chosen once from --store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cli/store/report_line.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

// What storing one report came to.
struct StoredReport {
  // Its bytes were stored before (also by an earlier run, or by another
  // receiver on the same database): nothing of it was written again.
  bool repeat = false;
  // The number of its line: the jsonl log's seq, the database's row id.
  std::uint64_t seq = 0;
  // The SHA-256 of its serialised bytes, in hex.
  std::string sha256_hex;
  // Where its images are ("" for one kept in the database, or none).
  ReportImages images;
  // Its JSON line (report_line.h), without the line end.
  std::string line;
};

// How long the caller of a store waits for it: until its deadline, or until
// it gives up (its camera hung up). A store that has not begun its write by
// then is given up too and fails; one under way is finished.
struct StoreWait {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Polled while the store waits; none: the caller never gives up.
  std::function<bool()> gave_up;

  bool Over() const {
    return std::chrono::steady_clock::now() >= deadline || (gave_up && gave_up());
  }
};

class ReportSink {
 public:
  virtual ~ReportSink() = default;

  // Stores `report` durably before it returns true; on failure nothing of
  // it counts as stored. Safe to call from several threads.
  virtual bool Store(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                     const std::string& peer, const StoreWait& wait, StoredReport* stored,
                     std::string* error) = 0;
  // For a caller that waits as long as it takes.
  bool Store(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
             const std::string& peer, StoredReport* stored, std::string* error) {
    return Store(report, peer, StoreWait{}, stored, error);
  }

  // Where the reports go, for messages: a folder, or the store without its
  // password.
  virtual std::string Destination() const = 0;
};

struct ReportSinkOptions {
  // "jsonl", "sqlite:PATH", "postgresql://..." or "" (sqlite:OUT/reports.db).
  std::string store;
  // The jsonl folder; the database's image files and default file.
  std::filesystem::path out_dir;
  bool images_in_store = false;
  // Older reports are pruned at start and hourly; 0: kept for ever.
  std::int64_t retain_days = 0;
  // Warnings and notes of the engine (a log line cut, files of an earlier
  // run removed, a failed pruning).
  std::function<void(const std::string&)> warn;
  std::function<void(const std::string&)> note;
  // Told how many reports each durable write made durable, for the
  // listener's batch metric. The engines write one report a write (told 1
  // for each new report stored); an engine that commits several at once
  // tells their number itself and is not wrapped in OpenReportSink.
  std::function<void(std::size_t reports)> batch_written;
};

// Why these options cannot be served ("" when they can): a combination only
// the command line can mend.
std::string ReportSinkOptionsProblem(const ReportSinkOptions& options);

// The engine --store names, opened (the folder or database made when
// missing); nullptr with *error when it does not open or is not known.
std::unique_ptr<ReportSink> OpenReportSink(const ReportSinkOptions& options, std::string* error);

}  // namespace tessadon::cli

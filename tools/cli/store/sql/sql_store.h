// The report database: each report a row of `reports`, its plates rows of
// `plates`, its images files named by their SHA-256 under the --out folder
// (or rows of `images`). Reports that arrive together are committed together:
// each caller writes its image files and queues its report; one of the
// callers takes what is queued, makes its files durable (one sync of the
// file system for them all, or, for a lone report, the files' and folders'
// own syncs), stores it in one transaction and answers every caller of it
// after the commit. A report whose digest is already stored (a camera that sent it
// again) is a repeat and is not stored twice, even when another receiver on
// the same database stored it. The same code serves SQLite and PostgreSQL
// (sql_connection.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/store/report_sink.h"
#include "cli/store/sql/sql_connection.h"
#include "common/fs/private_folder.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

// How the reports stored at about the same time share a transaction.
struct GroupCommit {
  // A batch holds at most this many reports and, beyond its first, image
  // bytes: what one commit may hold up.
  std::size_t max_reports = 64;
  std::size_t max_bytes = 32 << 20;
  // With fewer queued, a batch waits this long for the callers still
  // writing their images, and no longer.
  std::chrono::microseconds max_wait{300};
  // For tests: asked with the number of reports queued before a batch is
  // taken; false holds them back until another comes (or 10 s pass).
  std::function<bool(std::size_t queued)> take;
  // For tests: run in a batch's transaction before its commit, with the
  // number of reports in it; false fails the batch.
  std::function<bool(std::size_t reports)> before_commit;
  // Told after each commit how many new reports it made durable (the
  // receiver's batch sizes).
  std::function<void(std::size_t reports)> committed;
};

struct ReportDbOptions {
  // Where images go as files, and where "sqlite:" paths are made.
  std::filesystem::path out_dir;
  bool images_in_store = false;
  // False: the database must exist already (queries).
  bool create = true;
};

struct ReportFilter {
  std::string plate;  // exact, or a prefix when it ends with '*'
  std::optional<std::int64_t> since, until;  // seconds since the epoch, inclusive
  std::string camera;
  std::optional<double> min_confidence;
  std::int64_t limit = 100;
  std::int64_t offset = 0;  // matches skipped first (pages of results)
};

struct PlateMatch {
  std::int64_t report_id = 0;
  std::int64_t received_at = 0;
  std::string camera;
  std::string plate_no;
  std::string colour;
  double confidence = 0;
  std::string image_path;  // "" for none or an image kept in the store
  std::string image_sha256;  // the plate's image, else the report's; "" for none
};

// A report as its page shows it: the picture and every plate's box on it.
struct PlateView {
  std::int64_t position = 0;
  std::string plate_no;
  std::string colour;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // NaN when not given
  double confidence = 0;
  std::string image_sha256;  // "" for none
};

struct ReportView {
  std::int64_t id = 0;
  std::int64_t received_at = 0;
  std::string camera;
  std::string digest;
  std::string image_sha256;  // "" for none
  std::vector<PlateView> plates;
};

// Plate reads of one hour: its start (seconds since the epoch) and count.
struct HourCount {
  std::int64_t hour = 0;
  std::int64_t plates = 0;
};

struct StatsRow {
  std::string key;  // the camera, or the hour (RFC 3339)
  std::int64_t reports = 0;
  std::int64_t plates = 0;
};

// The statement ReportDb::Query runs for `filter` in `dialect`, with its
// parameters: for running the same query elsewhere (its benchmark's floor).
std::string PlateQueryStatement(const ReportFilter& filter, SqlDialect dialect,
                                std::vector<SqlParam>* params);

class ReportDb final : public ReportSink {
 public:
  using ConnectionFactory = std::function<std::unique_ptr<SqlConnection>(std::string* error)>;

  // `store` is "sqlite:PATH" or a PostgreSQL connection URI
  // ("postgresql://..."). Applies the migrations.
  static std::unique_ptr<ReportDb> Open(const std::string& store, const ReportDbOptions& options,
                                        std::string* error);

  // Stores the report (its images first, then the transaction of its batch)
  // and returns once that committed; its line is the form `reports export`
  // writes.
  // A caller whose wait is over before its batch is taken fails without
  // being stored.
  using ReportSink::Store;
  bool Store(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
             const std::string& peer, const StoreWait& wait, StoredReport* stored,
             std::string* error) override;
  // Replaces the batch limits (GroupCommit's defaults); before the first
  // Store only.
  void set_group_commit(GroupCommit group) { group_ = std::move(group); }

  // The store Open was given, without its password.
  std::string Destination() const override { return destination_; }

  bool Query(const ReportFilter& filter, std::vector<PlateMatch>* matches, std::string* error);
  bool Stats(std::vector<StatsRow>* per_camera, std::vector<StatsRow>* per_hour,
             std::string* error);
  // Read-only lookups of the web pages (report_reads.cpp). *found is false
  // for an unknown id or digest.
  bool ReadReport(std::int64_t id, ReportView* report, bool* found, std::string* error);
  // The bytes stored under the lower-case hexadecimal SHA-256 `sha256`, from
  // the store or from their file; a file whose bytes do not hash to it is
  // not served.
  bool ReadImage(const std::string& sha256, std::string* bytes, bool* found, std::string* error);
  // The plates read by `camera` per hour since `since`, hours without reads
  // left out, oldest first.
  bool CameraHours(const std::string& camera, std::int64_t since, std::vector<HourCount>* hours,
                   std::string* error);
  // The camera's `limit` latest plate reads, newest first.
  bool LatestPlates(const std::string& camera, std::int64_t limit,
                    std::vector<PlateMatch>* matches, std::string* error);

  // Removes the reports received before `cutoff` and the image files no
  // report refers to any more.
  bool Prune(std::int64_t cutoff, std::int64_t* removed, std::string* error);
  // Every report's line, oldest first.
  bool Export(const std::function<void(const std::string&)>& line, std::string* error);

  ReportDb(ConnectionFactory factory, std::size_t max_connections, ReportDbOptions options);
  ~ReportDb() override;

 private:
  // A report's images as saved: their paths and digests ("" for none).
  struct SavedImages {
    ReportImages paths;
    std::string report_sha;
    std::vector<std::string> plate_shas;  // by plate
  };

  // A report waiting for its batch, and what became of it.
  struct Pending;

  // A connection of the pool, waiting for one to come free no longer than
  // `wait` allows.
  std::unique_ptr<SqlConnection> Acquire(const StoreWait& wait, std::string* error);
  std::unique_ptr<SqlConnection> Acquire(std::string* error) { return Acquire({}, error); }
  void Release(std::unique_ptr<SqlConnection> connection);
  // Writes the image's file unless it is there; its folder is synced with
  // the batch, and goes to *folder.
  // With `sync_all` its bytes and name are left to the batch's sync of the
  // file system.
  bool SaveImage(const std::string& image, bool sync_all, std::string* sha256, std::string* path,
                 std::string* folder, std::string* error) const;
  bool SaveImages(const com::quorvel::tessadon::hisi::PlateInfoRequest& report, bool sync_all,
                  SavedImages* saved, std::vector<std::string>* folders,
                  std::string* error) const;
  // What is queued, up to the batch's limits.
  std::vector<Pending*> TakeBatch(std::unique_lock<std::mutex>* lock);
  bool SyncImageFolders(const std::vector<Pending*>& batch, std::string* error) const;
  // Syncs the batch's folders, then stores it in one transaction; the
  // outcome goes to each report.
  void Commit(const std::vector<Pending*>& batch);
  // One report's rows, statement by statement.
  bool StoreRow(SqlConnection* connection, Pending* pending, std::string* error) const;
  // The batch again, each report's rows under a savepoint of their own: a
  // report whose rows fail is refused alone. False when the transaction
  // itself fails.
  bool StoreEach(SqlConnection* connection, const std::vector<Pending*>& ordered,
                 std::string* error) const;
  // The test seam's say before a batch's commit.
  bool MayCommit(std::size_t reports, std::string* error) const;
  // The rows of a batch (in digest order) in a few multi-row statements;
  // each report's id, and whether it is a repeat, go to its Pending.
  bool StoreRows(SqlConnection* connection, const std::vector<Pending*>& ordered,
                 std::string* error) const;
  // The report's row; *repeat when one of the same digest was there, whose
  // id *id is then.
  bool InsertReport(SqlConnection* connection,
                    const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                    const std::string& peer, const std::string& digest, std::int64_t received,
                    const SavedImages& saved, std::int64_t* id, bool* repeat,
                    std::string* error) const;
  // An image's row, when images are kept in the store.
  bool KeepImage(SqlConnection* connection, const std::string& sha, const std::string& image,
                 std::string* error) const;
  bool InsertPlates(SqlConnection* connection,
                    const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                    std::int64_t id, const SavedImages& saved, std::string* error) const;
  // The --out folder, opened (and made) when the first image file comes.
  const tools::PrivateFolder* OutFolder(std::string* error) const;
  bool ExportPage(SqlConnection* connection, std::int64_t* after, std::size_t* count,
                  const std::function<void(const std::string&)>& line, std::string* error);

  ConnectionFactory factory_;
  std::size_t max_connections_;
  ReportDbOptions options_;
  std::string destination_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<SqlConnection>> idle_;
  std::size_t open_ = 0;
  std::condition_variable released_;
  mutable std::mutex out_mutex_;
  mutable std::unique_ptr<tools::PrivateFolder> out_folder_;

  GroupCommit group_;
  std::size_t leaders_;  // batches under way at most
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;  // a report queued, or its images failed
  std::condition_variable answered_;       // a batch done
  // Guarded by queue_mutex_: the reports whose files are written, the
  // callers still writing theirs, the batches under way.
  std::deque<Pending*> queue_;
  std::size_t arriving_ = 0;
  std::size_t leading_ = 0;
};

// The camera of a gRPC peer: its address without the port.
std::string CameraOfPeer(const std::string& peer);

// The store with any password in it replaced by "***", for messages.
std::string RedactStore(const std::string& store);

}  // namespace tessadon::cli

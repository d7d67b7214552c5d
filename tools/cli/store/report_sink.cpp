/*
 * Picks the storage engine for reports from the options and puts together the sink the caller
 * gets. OpenReportSink first rejects options that contradict each other, then opens the folder
 * engine for "jsonl" or a database for any other value. Where needed, the engine is wrapped in
 * another sink that owns it, forwards each report to it and adds pruning or batch notices.
 */
#include "cli/store/report_sink.h"

#include <chrono>
#include <utility>

#include "cli/store/jsonl/jsonl_store.h"
#include "cli/store/sql/report_retention.h"
#include "cli/store/sql/sql_store.h"
#include "common/text/terminal_text.h"
#include "common/fs/file_io.h"

namespace tessadon::cli {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// A write under way is never this old.
constexpr auto kUnfinishedImageAge = std::chrono::minutes(10);

// The callbacks are optional, and calling an empty std::function would throw.
void Tell(const std::function<void(const std::string&)>& sink, const std::string& text) {
  if (sink) sink(text);
}

// Image files that a receiver killed mid-write left under temporary names.
// No acknowledged report needs them: its images were in place before.
void RemoveUnfinishedImages(const fs::path& images,
                            const std::function<void(const std::string&)>& note) {
  // With an error_code, a missing or unreadable folder ends the walk instead of throwing, so the
  // cleanup never keeps the store from opening that way.
  std::error_code error;
  std::size_t removed = 0;
  for (fs::directory_iterator it(images, error), end; !error && it != end; it.increment(error)) {
    // Only real directories one level down are cleaned; a linked one is skipped, so nothing is
    // removed outside the images folder.
    if (it->is_directory(error) && !it->is_symlink(error))
      removed += tools::RemoveAbandonedTemporaries(it->path(), kUnfinishedImageAge);
  }
  if (removed > 0) {
    Tell(note, "removed " + std::to_string(removed) +
                   " unfinished image file(s) that an earlier run left in " +
                   tools::EscapeForTerminal(images.string()));
  }
}

// The database, pruned of old reports while it serves.
class RetainingSink final : public ReportSink {
 public:
  // The pruner takes its pointer from db_, since the parameter db is already moved from. This
  // relies on db_ being declared before pruner_: members are built in that order and destroyed in
  // reverse.
  RetainingSink(std::unique_ptr<ReportDb> db, std::int64_t days,
                std::function<void(const std::string&)> warn)
      : db_(std::move(db)), pruner_(db_.get(), days, [warn](const std::string& warning) {
          Tell(warn, warning);
        }) {}

  bool Store(const hisi::PlateInfoRequest& report, const std::string& peer,
             const StoreWait& wait, StoredReport* stored, std::string* error) override {
    return db_->Store(report, peer, wait, stored, error);
  }
  std::string Destination() const override { return db_->Destination(); }

 private:
  std::unique_ptr<ReportDb> db_;
  RetentionPruner pruner_;  // stops before the database closes
};

// The folder engine makes each new report durable in a write of its own,
// told as a batch of one.
class BatchOfOne final : public ReportSink {
 public:
  // `told` must not be empty, as Store calls it unchecked; OpenReportSink adds this wrapper only
  // when a callback is set.
  BatchOfOne(std::unique_ptr<ReportSink> engine, std::function<void(std::size_t)> told)
      : engine_(std::move(engine)), told_(std::move(told)) {}

  bool Store(const hisi::PlateInfoRequest& report, const std::string& peer,
             const StoreWait& wait, StoredReport* stored, std::string* error) override {
    if (!engine_->Store(report, peer, wait, stored, error)) return false;
    // A repeat succeeds without a notice, so the batches told count only reports stored for the
    // first time.
    if (!stored->repeat) told_(1);
    return true;
  }
  std::string Destination() const override { return engine_->Destination(); }

 private:
  std::unique_ptr<ReportSink> engine_;
  std::function<void(std::size_t)> told_;
};

std::unique_ptr<ReportSink> OpenFolder(const ReportSinkOptions& options, std::string* error) {
  // The store outlives this call, so the lambda holds its own copy of the callback rather than a
  // reference into options.
  auto store = std::make_unique<ReportStore>(
      [warn = options.warn](const std::string& warning) { Tell(warn, warning); });
  if (!store->Open(options.out_dir, error)) return nullptr;
  return store;
}

std::unique_ptr<ReportSink> OpenDatabase(const ReportSinkOptions& options, std::string* error) {
  // With no store named, an out_dir of /srv/r gives sqlite:/srv/r/reports.db.
  const std::string store = options.store.empty()
                                ? "sqlite:" + options.out_dir.string() + "/reports.db"
                                : options.store;
  std::unique_ptr<ReportDb> db =
      ReportDb::Open(store, {options.out_dir, options.images_in_store, true}, error);
  if (db == nullptr) return nullptr;
  if (options.batch_written) {
    // The database commits reports in batches and tells each one's size.
    GroupCommit group;
    group.committed = options.batch_written;
    db->set_group_commit(std::move(group));
  }
  // Runs before the sink is handed out, so no report of this sink is being written yet; with
  // images kept in the database the cleanup is skipped.
  if (!options.images_in_store) RemoveUnfinishedImages(options.out_dir / "images", options.note);
  // Zero or negative days means no pruning, and the database is returned unwrapped.
  if (options.retain_days <= 0) return db;
  return std::make_unique<RetainingSink>(std::move(db), options.retain_days, options.warn);
}

}  // namespace

std::string ReportSinkOptionsProblem(const ReportSinkOptions& options) {
  // An empty store passes with either option, because it selects SQLite rather than the folder
  // engine.
  if (options.store == "jsonl" && (options.images_in_store || options.retain_days > 0))
    return "--images-in-store and --retain-days need a database --store";
  return "";
}

// Returns null with *error set on failure; valid options also clear any old text in *error.
std::unique_ptr<ReportSink> OpenReportSink(const ReportSinkOptions& options, std::string* error) {
  *error = ReportSinkOptionsProblem(options);
  if (!error->empty()) return nullptr;
  if (options.store != "jsonl") return OpenDatabase(options, error);
  std::unique_ptr<ReportSink> sink = OpenFolder(options, error);
  if (sink == nullptr || !options.batch_written) return sink;
  return std::make_unique<BatchOfOne>(std::move(sink), options.batch_written);
}

}  // namespace tessadon::cli

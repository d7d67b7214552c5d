// OpenReportSink: each --store form opens its engine and no other, what it
// cannot serve is refused with the words `tessadon listen` prints, and
// --retain-days prunes behind the same interface.
#include "cli/store/report_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "cli/store/jsonl/jsonl_store.h"
#include "cli/store/sql/report_retention.h"
#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/sqlite_connection.h"

namespace tessadon::cli {
namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
using tessadon_test::TempDir;

// Gives each call the same one-plate report. Both image fields are left without bytes, so the
// tests here exercise the choice of store and not the writing of images.
hisi::PlateInfoRequest Report() {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("");
  hisi::BasicPlateInfo* plate = report.add_plateinfos();
  plate->set_plateno("AB-123");
  plate->set_platenobytes("AB-123");
  plate->set_platecolorname("blue");
  // The braced list deduces a single element type, so all five setters must have the same
  // signature. A field whose setter takes another type has to be set on its own line.
  for (auto set : {&hisi::BasicPlateInfo::set_xmin, &hisi::BasicPlateInfo::set_ymin,
                   &hisi::BasicPlateInfo::set_xmax, &hisi::BasicPlateInfo::set_ymax,
                   &hisi::BasicPlateInfo::set_confidence}) {
    (plate->*set)(1);
  }
  return report;
}

TEST(OpenReportSink, EachStoreFormOpensItsEngineAndNoOther) {
  enum class Engine { kFolder, kDatabase };
  const struct {
    const char* name;
    std::string store;  // "@" stands for the case's folder
    Engine engine;
    std::string destination;
    std::string made, not_made;  // names in the case's folder
  } cases[] = {
      {"the folder", "jsonl", Engine::kFolder, "@/out", "out/reports.jsonl", "out/reports.db"},
      {"the default database", "", Engine::kDatabase, "sqlite:@/out/reports.db", "out/reports.db",
       "out/reports.jsonl"},
      {"a database named", "sqlite:@/plates.db", Engine::kDatabase, "sqlite:@/plates.db",
       "plates.db", "out/reports.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Replaces only the first '@' and returns text without one unchanged. With the folder /tmp/x,
    // "sqlite:@/plates.db" becomes "sqlite:/tmp/x/plates.db" and "jsonl" stays "jsonl".
    const auto in_dir = [&dir](std::string text) {
      const std::size_t at = text.find('@');
      return at == std::string::npos ? text : text.replace(at, 1, dir.path().string());
    };
    ReportSinkOptions options;
    options.store = in_dir(c.store);
    options.out_dir = dir.path() / "out";
    std::string error;
    std::unique_ptr<ReportSink> sink = OpenReportSink(options, &error);
    ASSERT_NE(sink, nullptr) << error;
    // Each cast is compared with the expected engine, so the right type must match and the other
    // must not: for kFolder the first cast has to succeed and the second has to give null.
    EXPECT_EQ(dynamic_cast<ReportStore*>(sink.get()) != nullptr, c.engine == Engine::kFolder);
    EXPECT_EQ(dynamic_cast<ReportDb*>(sink.get()) != nullptr, c.engine == Engine::kDatabase);
    EXPECT_EQ(sink->Destination(), in_dir(c.destination));

    StoredReport stored;
    ASSERT_TRUE(sink->Store(Report(), "ipv4:127.0.0.1:9", &stored, &error)) << error;
    // Every case has a new TempDir, so this is the first report in its store and the number does
    // not depend on the other cases.
    EXPECT_EQ(stored.seq, 1u);
    // The quotes are part of the search, so the plate number has to appear as a whole JSON string
    // and not as a piece of a longer one.
    EXPECT_NE(stored.line.find("\"AB-123\""), std::string::npos) << stored.line;
    EXPECT_TRUE(fs::exists(dir.path() / c.made));
    EXPECT_FALSE(fs::exists(dir.path() / c.not_made));
  }
}

TEST(OpenReportSink, RefusesWhatItCannotServeWithTheWordsListenPrints) {
  const struct {
    const char* name;
    std::string store;
    bool images_in_store;
    std::int64_t retain_days;
    bool usage;  // the command line's to mend, before anything is opened
    std::string error;
  } cases[] = {
      {"an unknown engine, its password hidden", "mysql://gate:secret@db/plates", false, 0, false,
       "unknown store 'mysql://gate:***@db/plates': give sqlite:PATH or "
       "postgresql://[USER@]HOST[:PORT]/DATABASE"},
      {"sqlite without a file", "sqlite:", false, 0, false,
       "the store 'sqlite:' needs a file name (sqlite:PATH)"},
      {"images in the folder store", "jsonl", true, 0, true,
       "--images-in-store and --retain-days need a database --store"},
      {"retention of the folder store", "jsonl", false, 30, true,
       "--images-in-store and --retain-days need a database --store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReportSinkOptions options;
    options.store = c.store;
    options.out_dir = dir.path() / "out";
    options.images_in_store = c.images_in_store;
    options.retain_days = c.retain_days;
    // Only the cases marked `usage` are caught by looking at the options alone. "sqlite:" passes
    // here with no message and is refused by OpenReportSink below.
    EXPECT_EQ(ReportSinkOptionsProblem(options), c.usage ? c.error : "");
    std::string error;
    EXPECT_EQ(OpenReportSink(options, &error), nullptr);
    EXPECT_EQ(error, c.error);
    // A refusal must come before the output folder is created, so a mistyped command leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(options.out_dir));
  }
}

TEST(OpenReportSink, RetainDaysPrunesOldReportsOnceOpened) {
  TempDir dir;
  const fs::path db_path = dir.path() / "reports.db";
  ReportSinkOptions options;
  options.store = "sqlite:" + db_path.string();
  options.out_dir = dir.path() / "out";
  std::string error;
  // Counts through a fresh connection on each call, so it sees what the database holds at that
  // moment. A failed read gives -1, which cannot be mistaken for the 0 that the wait below looks
  // for.
  const auto reports_left = [&] {
    std::unique_ptr<SqlConnection> raw = OpenSqlite(db_path.string(), false, &error);
    std::vector<SqlRow> rows;
    EXPECT_TRUE(raw != nullptr && raw->Exec("SELECT COUNT(*) FROM reports", {}, &rows, &error))
        << error;
    return rows.empty() ? -1 : AsInt(rows[0][0]);
  };
  {
    std::unique_ptr<ReportSink> sink = OpenReportSink(options, &error);
    ASSERT_NE(sink, nullptr) << error;
    StoredReport stored;
    ASSERT_TRUE(sink->Store(Report(), "ipv4:127.0.0.1:9", &stored, &error)) << error;
  }
  std::unique_ptr<SqlConnection> raw = OpenSqlite(db_path.string(), false, &error);
  ASSERT_NE(raw, nullptr) << error;
  // Ages the stored report by 10 days, which places it between the two retention periods tried
  // below: kept at 30 days, pruned at 5.
  ASSERT_TRUE(raw->Exec("UPDATE reports SET received_at = received_at - $1",
                        {SqlParam::Int(10 * kSecondsPerDay)}, nullptr, &error))
      << error;
  raw.reset();

  options.retain_days = 30;
  { ASSERT_NE(OpenReportSink(options, &error), nullptr) << error; }
  EXPECT_EQ(reports_left(), 1);

  options.retain_days = 5;
  // The sink is held in a variable so that the store stays open while the loop below waits for the
  // pruning.
  std::unique_ptr<ReportSink> sink = OpenReportSink(options, &error);
  ASSERT_NE(sink, nullptr) << error;
  EXPECT_EQ(sink->Destination(), options.store);
  // The report need not be gone when OpenReportSink returns, so the count is polled every 20 ms.
  // The 20 s limit ends the wait if nothing is pruned, and the last expectation then fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reports_left() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reports_left(), 0);
}

}  // namespace
}  // namespace tessadon::cli

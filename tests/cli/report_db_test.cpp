// The report database on SQLite and on a PostgreSQL server started by the
// test: what is stored is found by each filter and exported as stored, a
// repeat is stored once, the schema refuses a newer version, and pruning
// keeps what a newer report still needs.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.h"
#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/postgres_connection.h"
#include "cli/store/sql/sqlite_connection.h"
#include "cli/store/sql/report_retention.h"
#include "cli/store/sql/report_schema.h"
#include "common/crypto/sha256.h"
#include "killed_parent.h"
#include "postgres_server.h"

namespace tessadon::cli {
namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
using nlohmann::json;
using tessadon_test::PostgresServer;
using tessadon_test::TempDir;

constexpr const char* kCameraA = "ipv4:10.0.0.1:5000";
constexpr const char* kCameraB = "ipv6:[2001:db8::7]:6000";

hisi::PlateInfoRequest Report(const std::string& plate, float confidence,
                              const std::string& image = "") {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(image);
  hisi::BasicPlateInfo* info = report.add_plateinfos();
  info->set_plateno(plate);
  info->set_platenobytes(plate);
  info->set_platecolorname("blue");
  info->set_xmin(1);
  info->set_ymin(2);
  info->set_xmax(3);
  info->set_ymax(4);
  info->set_confidence(confidence);
  return report;
}

ReportFilter Filter(const std::string& plate, const std::string& camera = "",
                    std::optional<double> min_confidence = {},
                    std::optional<std::int64_t> since = {},
                    std::optional<std::int64_t> until = {}) {
  ReportFilter filter;
  filter.plate = plate;
  filter.camera = camera;
  filter.min_confidence = min_confidence;
  filter.since = since;
  filter.until = until;
  return filter;
}

// One engine's database in a fresh folder.
class ReportDbTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { Fresh(); }

  // A new, empty database and image folder.
  void Fresh() {
    ++fresh_;
    out_ = dir_.path() / ("out" + std::to_string(fresh_));
    if (std::string(GetParam()) == "sqlite") {
      store_ = "sqlite:" + (dir_.path() / ("reports" + std::to_string(fresh_) + ".db")).string();
      return;
    }
    std::string why;
    PostgresServer* server = PostgresServer::Shared(&why);
    if (server == nullptr) GTEST_SKIP() << "no PostgreSQL for this test: " << why;
    store_ = server->NewDatabase();
  }

  std::unique_ptr<ReportDb> Open(bool images_in_store = false) {
    std::string error;
    std::unique_ptr<ReportDb> db =
        ReportDb::Open(store_, {out_, images_in_store, true}, &error);
    EXPECT_NE(db, nullptr) << error;
    return db;
  }

  // A connection of its own, for what the tool never does.
  std::unique_ptr<SqlConnection> Raw() {
    std::string error;
    std::unique_ptr<SqlConnection> connection =
        store_.rfind("sqlite:", 0) == 0 ? OpenSqlite(store_.substr(7), false, &error)
                                        : OpenPostgres(store_, &error);
    EXPECT_NE(connection, nullptr) << error;
    return connection;
  }

  void Exec(const std::string& sql, const std::vector<SqlParam>& params = {}) {
    std::string error;
    ASSERT_TRUE(Raw()->Exec(sql, params, nullptr, &error)) << error;
  }

  std::vector<std::string> Export(ReportDb* db) {
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(db->Export([&](const std::string& line) { lines.push_back(line); }, &error))
        << error;
    return lines;
  }

  TempDir dir_;
  int fresh_ = 0;
  fs::path out_;
  std::string store_;
};

TEST_P(ReportDbTest, EachFilterFindsItsPlates) {
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  const struct {
    const char* plate;
    float confidence;
    const char* peer;
  } stored[] = {{"AB-123", 0.9f, kCameraA}, {"AB-124", 0.5f, kCameraB}, {"ABC-1", 0.7f, kCameraA},
                {"X%_1", 0.95f, kCameraB},  {"X*?1", 0.3f, kCameraA},   {"XY1", 0.6f, kCameraB}};
  for (const auto& s : stored) {
    StoredReport result;
    std::string error;
    ASSERT_TRUE(db->Store(Report(s.plate, s.confidence), s.peer, &result, &error)) << error;
    EXPECT_FALSE(result.repeat);
  }
  const std::int64_t now = std::time(nullptr);
  using Plates = std::multiset<std::string>;
  const struct {
    const char* what;
    ReportFilter filter;
    Plates found;
  } cases[] = {
      {"exact", Filter("AB-123"), {"AB-123"}},
      {"prefix", Filter("AB-*"), {"AB-123", "AB-124"}},
      {"shorter prefix", Filter("AB*"), {"AB-123", "AB-124", "ABC-1"}},
      {"prefix with %", Filter("X%*"), {"X%_1"}},
      {"prefix with _", Filter("X_*"), {}},
      {"prefix with * and ?", Filter("X*?*"), {"X*?1"}},
      {"prefix with [", Filter("X[*"), {}},
      {"no plate, only '*'", Filter("*"), {"AB-123", "AB-124", "ABC-1", "X%_1", "X*?1", "XY1"}},
      {"camera", Filter("", "10.0.0.1"), {"AB-123", "ABC-1", "X*?1"}},
      {"IPv6 camera", Filter("", "2001:db8::7"), {"AB-124", "X%_1", "XY1"}},
      {"confidence", Filter("", "", 0.8), {"AB-123", "X%_1"}},
      {"camera and confidence", Filter("", "10.0.0.1", 0.5), {"AB-123", "ABC-1"}},
      {"window around now", Filter("AB*", "", {}, now - 60, now + 60), {"AB-123", "AB-124", "ABC-1"}},
      {"since later", Filter("", "", {}, now + 3600), {}},
      {"until earlier", Filter("", "", {}, {}, now - 3600), {}},
  };
  for (const auto& c : cases) {
    std::vector<PlateMatch> matches;
    std::string error;
    ASSERT_TRUE(db->Query(c.filter, &matches, &error)) << c.what << ": " << error;
    Plates found;
    for (const PlateMatch& match : matches) found.insert(match.plate_no);
    EXPECT_EQ(found, c.found) << c.what;
  }
  ReportFilter limited;
  limited.limit = 2;
  std::vector<PlateMatch> matches;
  std::string error;
  ASSERT_TRUE(db->Query(limited, &matches, &error)) << error;
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].plate_no, "AB-123");  // oldest first
  EXPECT_EQ(matches[0].camera, "10.0.0.1");
  EXPECT_FLOAT_EQ(static_cast<float>(matches[0].confidence), 0.9f);
  EXPECT_EQ(matches[1].colour, "blue");

  std::vector<StatsRow> cameras, hours;
  ASSERT_TRUE(db->Stats(&cameras, &hours, &error)) << error;
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].key, "10.0.0.1");
  EXPECT_EQ(cameras[0].reports, 3);
  EXPECT_EQ(cameras[1].plates, 3);
  std::int64_t hourly = 0;
  for (const StatsRow& row : hours) hourly += row.reports;
  EXPECT_EQ(hourly, 6);
}

// Filters are bound, never written into the query's text: a quote, a
// backslash or a pattern character in a plate or camera is only itself.
TEST_P(ReportDbTest, QuotesBackslashesAndPatternCharactersInFiltersAreLiteral) {
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  const char* const stored[] = {"O'B-1", "O'B-2",  "Q\\1", "Q\\%1", "a' OR '1'='1",
                                "X_1",   "XA1",    "X*1",  "X[1]",  "X%1"};
  for (const char* plate : stored) {
    std::string error;
    StoredReport result;
    ASSERT_TRUE(db->Store(Report(plate, 0.5f), kCameraA, &result, &error)) << error;
  }
  using Plates = std::multiset<std::string>;
  const struct {
    ReportFilter filter;
    Plates found;
  } cases[] = {
      {Filter("O'B-1"), {"O'B-1"}},
      {Filter("O'*"), {"O'B-1", "O'B-2"}},
      {Filter("a' OR '1'='1"), {"a' OR '1'='1"}},
      {Filter("' OR 1=1 --"), {}},
      {Filter("Q\\1"), {"Q\\1"}},
      {Filter("Q\\*"), {"Q\\1", "Q\\%1"}},
      {Filter("Q\\%*"), {"Q\\%1"}},
      {Filter("Q%"), {}},
      {Filter("X_1"), {"X_1"}},
      {Filter("X_*"), {"X_1"}},
      {Filter("X%1"), {"X%1"}},
      {Filter("X%*"), {"X%1"}},
      {Filter("X*1"), {"X*1"}},
      {Filter("X**"), {"X*1"}},
      {Filter("X?1"), {}},
      {Filter("X[1]"), {"X[1]"}},
      {Filter("X[*"), {"X[1]"}},
      {Filter("X\\*"), {}},
      {Filter("", "10.0.0.1' OR '1'='1"), {}},
      {Filter("", "10.0.0.%"), {}},
  };
  for (const auto& c : cases) {
    const std::string what = c.filter.plate + " / " + c.filter.camera;
    std::vector<PlateMatch> matches;
    std::string error;
    ASSERT_TRUE(db->Query(c.filter, &matches, &error)) << what << ": " << error;
    Plates found;
    for (const PlateMatch& match : matches) found.insert(match.plate_no);
    EXPECT_EQ(found, c.found) << what;
  }
}

// Every field goes to its own column and comes back: the export of a report
// is the line it was stored with.
TEST_P(ReportDbTest, TheExportIsTheStoredLineAndARepeatIsStoredOnce) {
  for (bool images_in_store : {false, true}) {
    Fresh();
    if (IsSkipped()) return;
    std::unique_ptr<ReportDb> db = Open(images_in_store);
    ASSERT_NE(db, nullptr);
    hisi::PlateInfoRequest report = Report("京A12345", 0.875f, "\xFF\xD8\xFF report");
    hisi::BasicPlateInfo* first = report.mutable_plateinfos(0);
    first->set_platenobytes(std::string("\xBE\xA9\x00\x41", 4));
    first->set_xmin(1.5f);
    first->set_ymin(2.25f);
    first->set_xmax(3.125f);
    first->set_ymax(4.0625f);
    first->mutable_speed()->set_value(51);
    first->mutable_speed()->set_limitation(62);
    first->mutable_speed()->set_status(3);
    first->set_direction(4);
    first->set_platetype(5);
    first->set_anchorboxno(6);
    first->set_peernum(7);
    first->set_seq(8);
    first->set_imagebuffer("\x89PNG\r\n\x1A\n plate");
    *report.add_plateinfos() = Report("B2", 0.25f).plateinfos(0);

    StoredReport first_copy, second_copy;
    std::string error;
    ASSERT_TRUE(db->Store(report, kCameraA, &first_copy, &error)) << error;
    EXPECT_FALSE(first_copy.repeat);
    ASSERT_TRUE(db->Store(report, kCameraB, &second_copy, &error)) << error;
    EXPECT_TRUE(second_copy.repeat);
    const std::string& line = first_copy.line;
    const json stored = json::parse(line);
    const json repeated = json::parse(second_copy.line);
    EXPECT_EQ(repeated.at("seq"), stored.at("seq"));
    EXPECT_EQ(repeated.at("repeat"), true);
    EXPECT_EQ(stored.at("sha256").get<std::string>().size(), 64u);
    // The results say what the lines say.
    EXPECT_EQ(first_copy.seq, stored.at("seq").get<std::uint64_t>());
    EXPECT_EQ(second_copy.seq, first_copy.seq);
    EXPECT_EQ(first_copy.sha256_hex, stored.at("sha256"));
    EXPECT_EQ(second_copy.sha256_hex, first_copy.sha256_hex);
    EXPECT_EQ(first_copy.images.report,
              stored.at("image").is_null() ? std::string() : stored.at("image").get<std::string>());
    ASSERT_EQ(first_copy.images.plates.size(), 2u);

    const std::vector<std::string> lines = Export(db.get());
    ASSERT_EQ(lines.size(), 1u) << "images in store: " << images_in_store;
    EXPECT_EQ(lines[0], line);
    EXPECT_EQ(stored.at("plateinfos").at(0).at("speed").at("limitation"), 62);
    EXPECT_EQ(stored.at("plateinfos").at(1).count("speed"), 0u);
    EXPECT_EQ(stored.at("image_bytes"), report.imagebuffer().size());
    if (images_in_store) {
      EXPECT_TRUE(stored.at("image").is_null());
      EXPECT_FALSE(fs::exists(out_ / "images"));
    } else {
      const std::string image = stored.at("image");
      EXPECT_EQ(tessadon_test::ReadWholeFile(image), report.imagebuffer());
      EXPECT_EQ(tessadon_test::ReadWholeFile(
                    stored.at("plateinfos").at(0).at("image").get<std::string>()),
                first->imagebuffer());
      // Named by the image's own digest.
      EXPECT_NE(image.find(tools::ToHex(tools::DigestBytes(tools::Sha256(report.imagebuffer())))),
                std::string::npos)
          << image;
    }
  }
}

// A link planted in the image folders is never followed: the report is
// refused and nothing is written where the link points.
TEST_P(ReportDbTest, ImageFilesAreNeverWrittenThroughALink) {
  const std::string image = "\xFF\xD8\xFF linked";
  const std::string digest = tools::ToHex(tools::DigestBytes(tools::Sha256(image)));
  for (const std::string& link : {std::string("images"), "images/" + digest.substr(0, 2)}) {
    Fresh();
    if (IsSkipped()) return;
    std::unique_ptr<ReportDb> db = Open();
    ASSERT_NE(db, nullptr);
    const fs::path elsewhere = dir_.path() / ("elsewhere" + std::to_string(fresh_));
    fs::create_directories(elsewhere);
    fs::create_directories((out_ / link).parent_path());
    fs::create_directory_symlink(elsewhere, out_ / link);
    std::string error;
    StoredReport result;
    EXPECT_FALSE(db->Store(Report("L1", 0.5f, image), kCameraA, &result, &error)) << link;
    EXPECT_NE(error.find(link), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << link;
    EXPECT_TRUE(Export(db.get()).empty()) << link;
  }
}

// A file planted under an image's digest name with the image's size is no
// copy of it: the report's bytes replace it.
TEST_P(ReportDbTest, APlantedFileOfTheRightNameAndSizeIsReplacedByTheImage) {
  const std::string image = "\xFF\xD8\xFF planted";
  const std::string digest = tools::ToHex(tools::DigestBytes(tools::Sha256(image)));
  const fs::path file = out_ / "images" / digest.substr(0, 2) / (digest + ".jpg");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(image.size(), 'x');
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  std::string error;
  StoredReport result;
  ASSERT_TRUE(db->Store(Report("P1", 0.5f, image), kCameraA, &result, &error)) << error;
  EXPECT_EQ(result.images.report, fs::absolute(file).string());
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);
}

// Many cameras at once, some sending the same report: every report has one
// row, and each call learns whether it was the one that stored it.
TEST_P(ReportDbTest, ConcurrentStoresKeepEveryReportOnce) {
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 12;
  constexpr int kReports = 15;
  std::atomic<int> fresh{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kReports; ++n) {
        // Threads in pairs send the same reports.
        const std::string plate = "C" + std::to_string(t / 2) + "-" + std::to_string(n);
        StoredReport result;
        std::string error;
        if (!db->Store(Report(plate, 0.5f, "image " + plate), kCameraA, &result, &error)) {
          ++failed;
        } else if (!result.repeat) {
          ++fresh;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(fresh, kThreads / 2 * kReports);
  EXPECT_EQ(Export(db.get()).size(), static_cast<std::size_t>(kThreads / 2 * kReports));
}

// A camera's bytes that are not text are still stored, never refused (the
// camera would send the report again and again).
TEST_P(ReportDbTest, PlatesThatAreNotUtf8TextAreStored) {
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  hisi::PlateInfoRequest report = Report(std::string("AB\xFF\x00" "C", 5), 0.5f);
  report.mutable_plateinfos(0)->set_platecolorname("\xC3");
  StoredReport result;
  std::string error;
  ASSERT_TRUE(db->Store(report, kCameraA, &result, &error)) << error;
  std::vector<PlateMatch> matches;
  ASSERT_TRUE(db->Query(Filter("AB*"), &matches, &error)) << error;
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].plate_no, "AB\xEF\xBF\xBD?C");
  EXPECT_EQ(Export(db.get()).size(), 1u);
}

// A database of version 1, as an older tessadon left it, is brought up to
// date on open with its reports kept, once; one of a newer version is
// refused.
TEST_P(ReportDbTest, AnOlderDatabaseIsUpgradedOnceAndANewerOneIsRefused) {
  const bool sqlite = std::string(GetParam()) == "sqlite";
  const SqlDialect dialect = sqlite ? SqlDialect::kSqlite : SqlDialect::kPostgres;
  std::string error;
  {
    std::unique_ptr<SqlConnection> old =
        sqlite ? OpenSqlite(store_.substr(7), true, &error) : OpenPostgres(store_, &error);
    ASSERT_NE(old, nullptr) << error;
    ASSERT_TRUE(old->ExecScript(ReportSchemaMigration(1, dialect) +
                                    ";CREATE TABLE schema_version (version INTEGER NOT NULL);"
                                    "INSERT INTO schema_version (version) VALUES (1);"
                                    "INSERT INTO reports (received_at, peer, camera, digest, "
                                    "image_bytes, plate_count) VALUES (1700000000, 'ipv4:"
                                    "10.0.0.1:5000', '10.0.0.1', 'old', 0, 1);"
                                    "INSERT INTO plates (report_id, position, plate_no, "
                                    "plate_no_bytes, colour, confidence, has_image) VALUES (1, "
                                    "0, 'KEEP1', 'KEEP1', 'blue', 0.5, 0)",
                                &error))
        << error;
  }
  for (int open = 0; open < 2; ++open) {
    std::unique_ptr<ReportDb> db = Open();
    ASSERT_NE(db, nullptr);
    std::vector<PlateMatch> matches;
    ASSERT_TRUE(db->Query(Filter("KEEP*"), &matches, &error)) << error;
    ASSERT_EQ(matches.size(), 1u) << "open " << open;
    EXPECT_EQ(matches[0].report_id, 1);
  }
  std::vector<SqlRow> versions;
  ASSERT_TRUE(Raw()->Exec("SELECT version FROM schema_version ORDER BY version", {}, &versions,
                          &error))
      << error;
  EXPECT_EQ(versions, (std::vector<SqlRow>{{"1"}, {"2"}}));
  // A plate lookup reads no plate row from the table.
  std::vector<SqlRow> index;
  ASSERT_TRUE(Raw()->Exec(sqlite ? "SELECT sql FROM sqlite_master WHERE name = 'plates_by_number'"
                                 : "SELECT indexdef FROM pg_indexes WHERE indexname = "
                                   "'plates_by_number'",
                          {}, &index, &error))
      << error;
  ASSERT_EQ(index.size(), 1u);
  for (const char* column : {"report_id", "position", "colour", "confidence", "image_path",
                             "image_sha256"}) {
    EXPECT_NE(index[0][0].value_or("").find(column), std::string::npos) << *index[0][0];
  }

  Exec("INSERT INTO schema_version (version) VALUES (99)");
  EXPECT_EQ(ReportDb::Open(store_, {out_}, &error), nullptr);
  EXPECT_EQ(error,
            "the report database is of version 99, newer than this tessadon knows (2); use a "
            "newer tessadon");
}

TEST_P(ReportDbTest, PruningRemovesOldReportsAndTheImagesOnlyTheyNeed) {
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  StoredReport old_one, shared_one, new_one;
  std::string error;
  ASSERT_TRUE(db->Store(Report("OLD1", 0.5f, "old only"), kCameraA, &old_one, &error));
  ASSERT_TRUE(db->Store(Report("OLD2", 0.5f, "shared"), kCameraA, &shared_one, &error));
  ASSERT_TRUE(db->Store(Report("NEW1", 0.5f, "shared"), kCameraA, &new_one, &error));
  const std::string &old_line = old_one.line, &shared_line = shared_one.line,
                    &new_line = new_one.line;
  // Ten days ago, for the first two and their files.
  const std::int64_t ago = 10 * kSecondsPerDay;
  Exec("UPDATE reports SET received_at = received_at - $1 WHERE id <= $2",
       {SqlParam::Int(ago), SqlParam::Int(json::parse(shared_line).at("seq").get<std::int64_t>())});
  for (const std::string& line : {old_line, shared_line}) {
    const std::string path = json::parse(line).at("image");
    struct timespec times[2] = {{std::time(nullptr) - ago, 0}, {std::time(nullptr) - ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::int64_t removed = 0;
  ASSERT_TRUE(db->Prune(RetentionCutoff(5), &removed, &error)) << error;
  EXPECT_EQ(removed, 2);
  const std::vector<std::string> left = Export(db.get());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], new_line);
  EXPECT_FALSE(fs::exists(json::parse(old_line).at("image").get<std::string>()));
  EXPECT_TRUE(fs::exists(json::parse(new_line).at("image").get<std::string>()));
  ReportFilter plates;
  std::vector<PlateMatch> matches;
  ASSERT_TRUE(db->Query(plates, &matches, &error));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].plate_no, "NEW1");
}

// Holds the writer until `size` reports are queued, then lets them go as one
// batch; records the size of every batch it commits.
class Batches {
 public:
  GroupCommit Seam(bool refuse_commit = false) {
    GroupCommit group;
    group.take = [this](std::size_t queued) {
      std::lock_guard<std::mutex> lock(mutex_);
      return queued >= hold_until_;
    };
    group.before_commit = [this, refuse_commit](std::size_t reports) {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_.push_back(reports);
      return !refuse_commit;
    };
    group.committed = [this](std::size_t reports) {
      std::lock_guard<std::mutex> lock(mutex_);
      committed_.push_back(reports);
    };
    return group;
  }
  void HoldUntil(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_until_ = size;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  // What each commit told of the new reports it made durable.
  std::vector<std::size_t> committed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return committed_;
  }

 private:
  std::mutex mutex_;
  std::size_t hold_until_ = 1;
  std::vector<std::size_t> sizes_;
  std::vector<std::size_t> committed_;
};

struct Outcome {
  bool ok = false;
  StoredReport stored;
  std::string error;
};

// Stores the reports from a thread each, all at once.
std::vector<Outcome> StoreAtOnce(ReportDb* db, const std::vector<hisi::PlateInfoRequest>& reports) {
  std::vector<Outcome> outcomes(reports.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    threads.emplace_back([&, i] {
      outcomes[i].ok = db->Store(reports[i], i % 2 == 0 ? kCameraA : kCameraB,
                                 &outcomes[i].stored, &outcomes[i].error);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

// Reports that arrive together share one commit, and each caller learns
// what became of its own: stored under its own seq, or a repeat of the row
// stored before or beside it in the batch.
TEST_P(ReportDbTest, ReportsThatArriveTogetherCommitTogetherEachWithItsOwnOutcome) {
  for (bool images_in_store : {false, true}) {
    Fresh();
    if (IsSkipped()) return;
    std::unique_ptr<ReportDb> db = Open(images_in_store);
    ASSERT_NE(db, nullptr);
    Batches batches;
    db->set_group_commit(batches.Seam());
    Outcome earlier;
    ASSERT_TRUE(db->Store(Report("OLD1", 0.5f, "image old"), kCameraA, &earlier.stored,
                          &earlier.error))
        << earlier.error;

    // Three new reports, one twice, and the earlier one again.
    const std::vector<hisi::PlateInfoRequest> reports = {
        Report("NEW1", 0.5f, "image 1"), Report("TWICE", 0.5f, "image twice"),
        Report("NEW2", 0.5f, "image 2"), Report("OLD1", 0.5f, "image old"),
        Report("TWICE", 0.5f, "image twice"), Report("NEW3", 0.5f, "image 3")};
    batches.HoldUntil(reports.size());
    const std::vector<Outcome> outcomes = StoreAtOnce(db.get(), reports);
    EXPECT_EQ(batches.sizes(), (std::vector<std::size_t>{1, reports.size()}));
    // Of the six, the earlier one and the second copy of TWICE are repeats.
    EXPECT_EQ(batches.committed(), (std::vector<std::size_t>{1, 4}));

    std::set<std::uint64_t> fresh_seqs;
    for (std::size_t i : {0, 2, 5}) {
      ASSERT_TRUE(outcomes[i].ok) << outcomes[i].error;
      EXPECT_FALSE(outcomes[i].stored.repeat) << i;
      EXPECT_GT(outcomes[i].stored.seq, earlier.stored.seq) << i;
      fresh_seqs.insert(outcomes[i].stored.seq);
      EXPECT_NE(outcomes[i].stored.line.find('"' + reports[i].plateinfos(0).plateno() + '"'),
                std::string::npos)
          << outcomes[i].stored.line;
      if (!images_in_store) {
        EXPECT_EQ(tessadon_test::ReadWholeFile(outcomes[i].stored.images.report),
                  reports[i].imagebuffer());
      }
    }
    ASSERT_TRUE(outcomes[3].ok) << outcomes[3].error;
    EXPECT_TRUE(outcomes[3].stored.repeat);
    EXPECT_EQ(outcomes[3].stored.seq, earlier.stored.seq);
    // Of the two copies in the batch one is stored, the other names it.
    ASSERT_TRUE(outcomes[1].ok && outcomes[4].ok) << outcomes[1].error << outcomes[4].error;
    EXPECT_NE(outcomes[1].stored.repeat, outcomes[4].stored.repeat);
    EXPECT_EQ(outcomes[1].stored.seq, outcomes[4].stored.seq);
    fresh_seqs.insert(outcomes[1].stored.seq);
    EXPECT_EQ(fresh_seqs.size(), 4u);
    // Each row holds its own report's plates: read back, every stored
    // report is the line its caller was given under its seq.
    std::set<std::string> lines = {earlier.stored.line};
    for (const Outcome& outcome : outcomes) {
      if (!outcome.stored.repeat) lines.insert(outcome.stored.line);
    }
    const std::vector<std::string> exported = Export(db.get());
    EXPECT_EQ(std::set<std::string>(exported.begin(), exported.end()), lines)
        << "images in store: " << images_in_store;
    EXPECT_EQ(exported.size(), 5u);
  }
}

// A batch with more plate rows than one statement may bind (PostgreSQL
// takes 65535 parameters) is stored whole, each report under its own seq,
// and comes back whole as repeats.
TEST_P(ReportDbTest, ABatchLargerThanOneStatementIsStoredWholeAndRepeatedWhole) {
  constexpr std::size_t kReports = 130;
  constexpr int kPlatesEach = 25;  // 3250 plate rows of 21 parameters
  std::unique_ptr<ReportDb> db = Open();
  ASSERT_NE(db, nullptr);
  Batches batches;
  GroupCommit group = batches.Seam();
  group.max_reports = kReports;
  db->set_group_commit(group);
  std::vector<hisi::PlateInfoRequest> reports;
  for (std::size_t r = 0; r < kReports; ++r) {
    hisi::PlateInfoRequest report = Report("R" + std::to_string(r) + "P0", 0.5f);
    for (int p = 1; p < kPlatesEach; ++p) {
      *report.add_plateinfos() =
          Report("R" + std::to_string(r) + "P" + std::to_string(p), 0.5f).plateinfos(0);
    }
    reports.push_back(report);
  }
  batches.HoldUntil(kReports);
  const std::vector<Outcome> first = StoreAtOnce(db.get(), reports);
  const std::vector<Outcome> again = StoreAtOnce(db.get(), reports);
  EXPECT_EQ(batches.sizes(), (std::vector<std::size_t>{kReports, kReports}));

  std::map<std::uint64_t, std::string> lines;
  for (std::size_t r = 0; r < kReports; ++r) {
    ASSERT_TRUE(first[r].ok && again[r].ok) << first[r].error << again[r].error;
    EXPECT_FALSE(first[r].stored.repeat) << r;
    EXPECT_TRUE(again[r].stored.repeat) << r;
    EXPECT_EQ(again[r].stored.seq, first[r].stored.seq) << r;
    lines[first[r].stored.seq] = first[r].stored.line;
  }
  ASSERT_EQ(lines.size(), kReports);
  for (const std::string& line : Export(db.get())) {
    EXPECT_EQ(line, lines[json::parse(line).at("seq").get<std::uint64_t>()]);
  }
  std::vector<SqlRow> plates;
  std::string error;
  ASSERT_TRUE(Raw()->Exec("SELECT COUNT(*) FROM plates", {}, &plates, &error)) << error;
  EXPECT_EQ(plates[0][0], std::to_string(kReports * kPlatesEach));
}

// A batch whose commit fails answers FAILURE to every report in it and
// leaves none of them stored, not even the rows that went in before the
// fault. A report whose own rows the database refuses fails alone: the rest
// of its batch is stored. Sent again, whatever failed is stored afresh.
TEST_P(ReportDbTest, AFailedBatchStoresNoneOfItsReportsAndARefusedReportFailsAlone) {
  const bool sqlite = std::string(GetParam()) == "sqlite";
  const std::string poison_plates =
      sqlite ? "CREATE TRIGGER poison BEFORE INSERT ON plates WHEN NEW.plate_no = 'POISON' "
               "BEGIN SELECT RAISE(ABORT, 'poisoned plate'); END"
             : "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.plate_no = 'POISON' THEN RAISE EXCEPTION 'poisoned plate'; END IF; "
               "RETURN NEW; END $$; CREATE TRIGGER poison BEFORE INSERT ON plates FOR EACH ROW "
               "EXECUTE FUNCTION poison()";
  const struct {
    const char* fault;
    bool poison;  // else the commit is refused
  } cases[] = {{"a plate the database refuses", true}, {"a commit that fails", false}};
  for (const auto& c : cases) {
    Fresh();
    if (IsSkipped()) return;
    std::unique_ptr<ReportDb> db = Open();
    ASSERT_NE(db, nullptr);
    Batches batches;
    db->set_group_commit(batches.Seam(!c.poison));
    std::string error;
    if (c.poison) {
      ASSERT_TRUE(Raw()->ExecScript(poison_plates, &error)) << error;
    }
    std::vector<hisi::PlateInfoRequest> reports = {
        Report("GOOD1", 0.5f, "image 1"), Report("GOOD2", 0.5f, "image 2"),
        Report(c.poison ? "POISON" : "GOOD3", 0.5f, "image 3"), Report("GOOD4", 0.5f)};
    batches.HoldUntil(reports.size());
    const std::vector<Outcome> outcomes = StoreAtOnce(db.get(), reports);
    std::set<std::string> stored_plates;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const bool refused = !c.poison || i == 2;
      EXPECT_EQ(outcomes[i].ok, !refused) << c.fault << ", report " << i << ": "
                                          << outcomes[i].error;
      if (refused) {
        EXPECT_FALSE(outcomes[i].error.empty()) << c.fault;
      } else {
        stored_plates.insert(reports[i].plateinfos(0).plateno());
      }
    }
    EXPECT_EQ(batches.committed(), c.poison ? std::vector<std::size_t>{3}
                                            : std::vector<std::size_t>{});
    EXPECT_EQ(Export(db.get()).size(), stored_plates.size()) << c.fault;
    std::vector<SqlRow> plates;
    ASSERT_TRUE(Raw()->Exec("SELECT plate_no FROM plates ORDER BY plate_no", {}, &plates, &error))
        << error;
    std::set<std::string> plate_rows;
    for (const SqlRow& row : plates) plate_rows.insert(row[0].value_or(""));
    EXPECT_EQ(plate_rows, stored_plates) << c.fault;

    db = Open();
    ASSERT_NE(db, nullptr);
    reports[2] = Report("GOOD3", 0.5f, "image 3");
    const std::vector<Outcome> again = StoreAtOnce(db.get(), reports);
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_TRUE(again[i].ok) << c.fault << ": " << again[i].error;
      EXPECT_EQ(again[i].stored.repeat,
                stored_plates.count(reports[i].plateinfos(0).plateno()) == 1)
          << c.fault << ", report " << i;
    }
    EXPECT_EQ(Export(db.get()).size(), reports.size()) << c.fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ReportDbTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

// A receiver stopped with a transaction open holds its locks; the others
// must give up on them and answer FAILURE (the camera posts again) instead
// of waiting with it.
TEST(ReportDbPostgres, ALockHeldByAStoppedSessionFailsTheStoreInsteadOfStallingIt) {
  std::string why;
  PostgresServer* server = PostgresServer::Shared(&why);
  if (server == nullptr) GTEST_SKIP() << "no PostgreSQL for this test: " << why;
  const std::string store = server->NewDatabase();
  TempDir dir;
  std::string error;
  std::unique_ptr<ReportDb> db = ReportDb::Open(store, {dir.path(), false, true}, &error);
  ASSERT_NE(db, nullptr) << error;

  // Every session of the store carries the limits.
  std::unique_ptr<SqlConnection> session = OpenPostgres(store, &error);
  ASSERT_NE(session, nullptr) << error;
  const PostgresLimits limits;
  const std::pair<const char*, int> settings[] = {
      {"lock_timeout", limits.lock_timeout_ms},
      {"statement_timeout", limits.statement_timeout_ms},
      {"idle_in_transaction_session_timeout", limits.idle_in_transaction_timeout_ms}};
  for (const auto& [name, ms] : settings) {
    std::vector<SqlRow> rows;
    ASSERT_TRUE(session->Exec("SELECT setting FROM pg_settings WHERE name = $1",
                              {SqlParam::Text(name)}, &rows, &error))
        << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or(""), std::to_string(ms)) << name;
  }
  // ... and a name that tells them apart in pg_stat_activity.
  std::vector<SqlRow> name;
  ASSERT_TRUE(session->Exec("SELECT current_setting('application_name')", {}, &name, &error))
      << error;
  EXPECT_EQ(name.at(0).at(0).value_or(""), "tessadon");

  // The stopped receiver: a session that took the table and went quiet.
  ASSERT_TRUE(session->ExecScript("BEGIN; LOCK TABLE reports IN ACCESS EXCLUSIVE MODE", &error))
      << error;
  const auto started = std::chrono::steady_clock::now();
  std::string store_error;
  StoredReport result;
  auto stored = std::async(std::launch::async, [&] {
    return db->Store(Report("LOCKED1", 0.5f), "ipv4:192.0.2.7:1", &result, &store_error);
  });
  const bool answered = stored.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  ASSERT_TRUE(session->ExecScript("ROLLBACK", &error)) << error;
  ASSERT_TRUE(answered) << "the store waited on the lock";
  EXPECT_FALSE(stored.get());
  EXPECT_NE(store_error.find("lock_timeout"), std::string::npos) << store_error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  // Once the lock is gone the same report is stored.
  EXPECT_TRUE(db->Store(Report("LOCKED1", 0.5f), "ipv4:192.0.2.7:1", &result, &error)) << error;
  EXPECT_FALSE(result.repeat);
}

// A batch holds its rows' locks until it commits: one that stalls before
// its commit is what a stopped receiver leaves behind. The report it
// guards is refused after the lock timeout, the rest of the batch it came
// in is stored.
TEST(ReportDbPostgres, AReportLockedByAStalledBatchFailsAloneAndTheRestOfItsBatchIsStored) {
  std::string why;
  PostgresServer* server = PostgresServer::Shared(&why);
  if (server == nullptr) GTEST_SKIP() << "no PostgreSQL for this test: " << why;
  const std::string store = server->NewDatabase();
  TempDir dir_a, dir_b;
  std::string error;
  std::unique_ptr<ReportDb> stalled = ReportDb::Open(store, {dir_a.path(), false, true}, &error);
  ASSERT_NE(stalled, nullptr) << error;
  std::unique_ptr<ReportDb> db = ReportDb::Open(store, {dir_b.path(), false, true}, &error);
  ASSERT_NE(db, nullptr) << error;
  std::promise<void> entered, go_on;
  std::shared_future<void> resume = go_on.get_future().share();
  GroupCommit stall;
  stall.before_commit = [&](std::size_t) {
    entered.set_value();
    resume.wait();
    return true;
  };
  stalled->set_group_commit(stall);
  const hisi::PlateInfoRequest locked = Report("LOCKED", 0.5f, "image locked");
  std::string stalled_error;
  StoredReport stalled_result;
  auto first = std::async(std::launch::async, [&] {
    return stalled->Store(locked, kCameraA, &stalled_result, &stalled_error);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The camera posts it again to the other receiver, among other reports.
  Batches batches;
  db->set_group_commit(batches.Seam());
  const std::vector<hisi::PlateInfoRequest> reports = {
      Report("FREE1", 0.5f, "image 1"), locked, Report("FREE2", 0.5f, "image 2")};
  batches.HoldUntil(reports.size());
  const auto started = std::chrono::steady_clock::now();
  auto outcomes = std::async(std::launch::async, [&] { return StoreAtOnce(db.get(), reports); });
  const bool answered = outcomes.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  go_on.set_value();
  ASSERT_TRUE(answered) << "the batch waited on the lock";
  const std::vector<Outcome> results = outcomes.get();
  // The lock timeout once, and a short wait for the lock when the batch is
  // stored again without it.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_TRUE(results[0].ok) << results[0].error;
  EXPECT_TRUE(results[2].ok) << results[2].error;
  EXPECT_FALSE(results[1].ok);
  EXPECT_NE(results[1].error.find("lock"), std::string::npos) << results[1].error;
  EXPECT_EQ(batches.committed(), (std::vector<std::size_t>{2}));

  // Once the stalled batch commits, the report it held is there once.
  ASSERT_TRUE(first.get()) << stalled_error;
  batches.HoldUntil(1);
  StoredReport again;
  ASSERT_TRUE(db->Store(locked, kCameraB, &again, &error)) << error;
  EXPECT_TRUE(again.repeat);
  EXPECT_EQ(again.seq, stalled_result.seq);
}

// A caller stops waiting at its deadline, or when its camera hangs up,
// whether its report waits for a connection of the store or for a batch to
// take it; what it gave up on is not stored.
TEST(ReportDbWaits, ACallerThatStopsWaitingFailsAtOnceAndIsNotStored) {
  TempDir dir;
  std::string error;
  std::unique_ptr<ReportDb> db =
      ReportDb::Open("sqlite:" + (dir.path() / "reports.db").string(), {dir.path(), false, true},
                     &error);
  ASSERT_NE(db, nullptr) << error;
  // The first batch keeps the only connection until the test lets it go.
  std::promise<void> entered, go_on;
  std::shared_future<void> resume = go_on.get_future().share();
  std::atomic<int> batches{0};
  GroupCommit group;
  group.before_commit = [&](std::size_t) {
    if (batches++ == 0) {
      entered.set_value();
      resume.wait();
    }
    return true;
  };
  db->set_group_commit(group);
  std::string held_error;
  StoredReport held;
  auto first = std::async(std::launch::async, [&] {
    return db->Store(Report("HELD", 0.5f, "image held"), kCameraA, &held, &held_error);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  const auto now = std::chrono::steady_clock::now();
  StoreWait for_connection;  // leads the next batch, which waits for the connection
  for_connection.deadline = now + std::chrono::milliseconds(1500);
  StoreWait for_batch;  // finds both batches under way
  for_batch.deadline = now + std::chrono::milliseconds(400);
  std::atomic<bool> hung_up{false};
  StoreWait hanging_up;  // no deadline: its camera hangs up
  hanging_up.gave_up = [&] { return hung_up.load(); };
  struct Waiter {
    const char* what;
    const StoreWait* wait;
    std::chrono::milliseconds after;  // started this long after the first
    std::chrono::milliseconds within;
  } const waiters[] = {{"waiting for the connection", &for_connection, std::chrono::milliseconds(0),
                        std::chrono::milliseconds(4000)},
                       {"waiting for a batch", &for_batch, std::chrono::milliseconds(150),
                        std::chrono::milliseconds(1200)},
                       {"hung up", &hanging_up, std::chrono::milliseconds(200),
                        std::chrono::milliseconds(1500)}};
  std::vector<std::future<Outcome>> outcomes;
  for (const Waiter& waiter : waiters) {
    std::this_thread::sleep_until(now + waiter.after);
    outcomes.push_back(std::async(std::launch::async, [&db, &waiter] {
      Outcome outcome;
      outcome.ok = db->Store(Report(waiter.what, 0.5f, waiter.what), kCameraB, *waiter.wait,
                             &outcome.stored, &outcome.error);
      return outcome;
    }));
  }
  std::this_thread::sleep_until(now + std::chrono::milliseconds(600));
  hung_up = true;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const bool answered =
        outcomes[i].wait_until(now + waiters[i].within) == std::future_status::ready;
    EXPECT_TRUE(answered) << waiters[i].what << ": still waiting";
    if (!answered) continue;
    const Outcome outcome = outcomes[i].get();
    EXPECT_FALSE(outcome.ok) << waiters[i].what;
    EXPECT_NE(outcome.error.find("stopped waiting"), std::string::npos)
        << waiters[i].what << ": " << outcome.error;
  }
  go_on.set_value();
  ASSERT_TRUE(first.get()) << held_error;
  for (std::future<Outcome>& outcome : outcomes) {
    if (outcome.valid()) outcome.wait();
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(db->Export([&](const std::string& line) { lines.push_back(line); }, &error))
      << error;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HELD"), std::string::npos) << lines[0];
}

// A test killed midway leaves no PostgreSQL server behind.
TEST(PostgresServerTest, TheServerStopsWhenTheTestThatStartedItIsKilled) {
  std::string why;
  if (!fs::exists("/usr/lib/postgresql/15/bin/pg_ctl"))
    GTEST_SKIP() << "PostgreSQL 15 is not installed";
  why = tessadon_test::EndsWithKilledParent(
      [] {
        std::string why;
        PostgresServer* server = PostgresServer::Start(&why).release();  // its test is killed
        return server != nullptr ? server->pid() : -1;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(why, "");
}

TEST(ReportDbNames, CamerasAndRedactedStores) {
  const std::pair<const char*, const char*> cameras[] = {
      {"ipv4:192.0.2.7:40512", "192.0.2.7"},
      {"ipv6:[2001:db8::1]:40512", "2001:db8::1"},
      {"unix:/run/cam.sock", "unix:/run/cam.sock"},
  };
  for (const auto& [peer, camera] : cameras) EXPECT_EQ(CameraOfPeer(peer), camera) << peer;
  const std::pair<const char*, const char*> stores[] = {
      {"postgresql://ops:hunter2@db.example/reports", "postgresql://ops:***@db.example/reports"},
      {"postgres://ops@db/reports?password=hunter2&sslmode=require",
       "postgres://ops@db/reports?password=***&sslmode=require"},
      {"postgresql://db/reports", "postgresql://db/reports"},
      {"sqlite:/var/lib/reports.db", "sqlite:/var/lib/reports.db"},
  };
  for (const auto& [store, shown] : stores) EXPECT_EQ(RedactStore(store), shown) << store;
}

TEST(ReportDbNames, UnknownStoresAndMissingFilesAreRefusedClearly) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(ReportDb::Open("mysql://ops:hunter2@db/x", {dir.path()}, &error), nullptr);
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_NE(error.find("unknown store"), std::string::npos) << error;
  ReportDbOptions read_only;
  read_only.create = false;
  const std::string missing = (dir.path() / "none.db").string();
  EXPECT_EQ(ReportDb::Open("sqlite:" + missing, read_only, &error), nullptr);
  EXPECT_EQ(error, "no report database at " + missing);
  std::ofstream(dir.path() / "text.db") << std::string(4096, 'x');
  EXPECT_EQ(ReportDb::Open("sqlite:" + (dir.path() / "text.db").string(), read_only, &error),
            nullptr);
  EXPECT_NE(error.find("not a usable database"), std::string::npos) << error;
  EXPECT_EQ(ReportDb::Open("postgresql://nobody:hunter2@127.0.0.1:1/x", {dir.path()}, &error),
            nullptr);
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot connect to the PostgreSQL store postgresql://nobody:***@"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace tessadon::cli

// listen into a database and `tessadon reports` on it: reports posted by
// cameras are found by the queries and exported as acknowledged, a repeat
// is stored once, two receivers share one PostgreSQL database, and a
// receiver killed under load loses no acknowledged report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "camera_stub.h"
#include "cli_harness.h"
#include "cli/store/sql/sqlite_connection.h"
#include "postgres_server.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
namespace hisi = ::com::quorvel::tessadon::hisi;
using nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

hisi::PlateInfoRequest Report(const std::string& plate, float confidence,
                              const std::string& image) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(image);
  hisi::BasicPlateInfo* info = report.add_plateinfos();
  info->set_plateno(plate);
  info->set_platenobytes(plate);
  info->set_platecolorname("yellow");
  info->set_xmin(10);
  info->set_ymin(20);
  info->set_xmax(110);
  info->set_ymax(50);
  info->set_confidence(confidence);
  return report;
}

// `tessadon reports ARGS --store STORE`, which must succeed.
std::vector<std::string> Reports(const std::string& store, std::vector<std::string> args) {
  args.insert(args.begin(), "reports");
  args.insert(args.end(), {"--store", store});
  const ChildResult result = RunCli(args);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  return Lines(result.out);
}

std::set<std::string> PlatesOf(const std::vector<std::string>& json_lines) {
  std::set<std::string> plates;
  for (const std::string& line : json_lines) plates.insert(json::parse(line)["plateno"]);
  return plates;
}

// The store of an engine, or "" (the test skipped) without PostgreSQL.
std::string StoreFor(const std::string& engine, const fs::path& dir) {
  if (engine == "sqlite") return "sqlite:" + (dir / "reports.db").string();
  std::string why;
  PostgresServer* server = PostgresServer::Shared(&why);
  if (server == nullptr) {
    ADD_FAILURE() << "unreachable";
    return "";
  }
  return server->NewDatabase();
}

bool HavePostgres(std::string* why) { return PostgresServer::Shared(why) != nullptr; }

TEST(CliReports, TheDefaultStoreIsFoundByEveryQueryAndExportsWhatWasAcknowledged) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  // No --store: sqlite:OUT/reports.db.
  ChildProcess listen({TESSADON_CLI_PATH, "listen", "--listen", "127.0.0.1:0", "--out",
                       out.string(), "--ready-file", (dir.path() / "ready").string()});
  const std::string address = WaitForFile(dir.path() / "ready");
  ASSERT_NE(address, "") << listen.Stderr();
  auto stub = CameraStub(address);
  const struct {
    const char* plate;
    float confidence;
  } posted[] = {{"AB-123", 0.9f}, {"AB-124", 0.4f}, {"CD-9", 0.8f}};
  for (const auto& p : posted) {
    ASSERT_EQ(Post(stub.get(), Report(p.plate, p.confidence, "\xFF\xD8\xFF " + std::string(p.plate))),
              hisi::SUCCESS);
  }
  // The camera sends the first one again: answered, not stored again.
  ASSERT_EQ(Post(stub.get(), Report("AB-123", 0.9f, "\xFF\xD8\xFF AB-123")), hisi::SUCCESS);

  const std::string store = "sqlite:" + (out / "reports.db").string();
  const struct {
    std::vector<std::string> args;
    std::set<std::string> plates;
  } queries[] = {
      {{"--plate", "AB-123"}, {"AB-123"}},
      {{"--plate", "AB*"}, {"AB-123", "AB-124"}},
      {{"--min-confidence", "0.75"}, {"AB-123", "CD-9"}},
      {{"--camera", "127.0.0.1"}, {"AB-123", "AB-124", "CD-9"}},
      {{"--camera", "127.0.0.2"}, {}},
      {{"--since", "2000-01-01T00:00:00Z", "--until", "2999-01-01T00:00:00Z", "--plate", "CD*"},
       {"CD-9"}},
      {{"--since", "2999-01-01T00:00:00Z"}, {}},
      {{"--until", "2000-01-01T00:00:00Z"}, {}},
  };
  for (const auto& q : queries) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), q.args.begin(), q.args.end());
    EXPECT_EQ(PlatesOf(Reports(store, args)), q.plates) << json(q.args).dump();
  }
  const std::vector<std::string> one = Reports(store, {"--json", "--plate", "CD-9"});
  ASSERT_EQ(one.size(), 1u);
  const json match = json::parse(one[0]);
  EXPECT_EQ(match["platecolorname"], "yellow");
  EXPECT_EQ(match["confidence"], 0.8);
  EXPECT_EQ(ReadFile(match["image"].get<std::string>()), "\xFF\xD8\xFF CD-9");
  const std::vector<std::string> table = Reports(store, {"--limit", "1"});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_NE(table[1].find("AB-123"), std::string::npos) << table[1];

  // Nobody else's business: the folders and files are the owner's alone.
  const std::string image = match["image"];
  for (const fs::path& path : {out, fs::path(image).parent_path(), out / "images"}) {
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all) << path;
  }
  for (const fs::path& path : {out / "reports.db", out / "reports.db-wal", fs::path(image)}) {
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << path;
  }

  const std::vector<std::string> exported = Reports(store, {"export"});
  ASSERT_EQ(exported.size(), 3u);
  listen.Signal(SIGTERM);
  ChildResult ended;
  ASSERT_TRUE(listen.Wait(std::chrono::seconds(20), &ended));
  const std::vector<std::string> printed = Lines(ended.out);
  ASSERT_EQ(printed.size(), 4u);
  for (std::size_t i = 0; i < exported.size(); ++i) EXPECT_EQ(exported[i], printed[i]);
  EXPECT_EQ(json::parse(printed[3])["repeat"], true);
  EXPECT_EQ(json::parse(printed[3])["seq"], json::parse(printed[0])["seq"]);

  const std::vector<std::string> stats = Reports(store, {"stats", "--json"});
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(json::parse(stats[0]), json({{"camera", "127.0.0.1"}, {"reports", 3}, {"plates", 3}}));
  EXPECT_EQ(json::parse(stats[1])["reports"], 3);
}

// Whoever can post chooses the plates: in the table none of them reaches the
// terminal as a control, forges a row or pushes a column off; the JSON
// keeps them exact.
TEST(CliReports, HostilePlatesAreEscapedInTheTableAndExactInJson) {
  TempDir dir;
  const std::string store = "sqlite:" + (dir.path() / "reports.db").string();
  Listener listener({"--store", store}, dir.path() / "out");
  auto stub = CameraStub(listener.address());
  const std::vector<std::string> plates = {
      "AB-1\nREPORT 999",  "\x1b[2J\x1b[H",       "bell\a",         "back\rspace",
      "tab\there",         "del\x7f",             "\xc2\x9b" "31m", "\\x1b",
      "line\n\nfeeds",     std::string(300, 'P'),  "ok-1",           "ok-2",
      "ok-3",              "ok-4",                 "ok-5",           "Zürich-7"};
  hisi::PlateInfoRequest report = Report(plates[0], 0.5f, "\xFF\xD8\xFF hostile");
  for (std::size_t i = 1; i < plates.size(); ++i) {
    *report.add_plateinfos() = report.plateinfos(0);
    report.mutable_plateinfos(static_cast<int>(i))->set_plateno(plates[i]);
  }
  report.mutable_plateinfos(1)->set_platecolorname("\x1b]0;owned\a" + std::string(200, 'c'));
  ASSERT_EQ(Post(stub.get(), report), hisi::SUCCESS);

  const ChildResult table = RunCli({"reports", "--store", store});
  ASSERT_EQ(table.exit_code, 0) << Describe(table);
  for (unsigned char c : table.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << static_cast<int>(c) << " in\n"
                                                        << table.out;
  }
  EXPECT_EQ(table.out.find("\xc2\x9b"), std::string::npos) << table.out;
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), plates.size() + 1) << table.out;
  // The terminal's column of a byte: UTF-8 continuation bytes take none.
  const auto column = [](const std::string& row, std::size_t byte) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < byte && i < row.size(); ++i) columns += (row[i] & 0xC0) != 0x80;
    return columns;
  };
  const std::size_t confidence = column(rows[0], rows[0].find("CONFIDENCE"));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Every row keeps its columns in their place, the image last.
    EXPECT_EQ(column(rows[i], rows[i].find(" 0.5 ") + 1), confidence) << rows[i];
    EXPECT_NE(rows[i].find("/images/"), std::string::npos) << rows[i];
  }
  EXPECT_NE(table.out.find("AB-1\\nREPORT 999"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\\x1b[2J\\x1b[H"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\\\\x1b"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\\u009b31m"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("PPP... "), std::string::npos) << table.out;

  std::vector<std::string> exact;
  for (const std::string& line : Reports(store, {"--json"})) {
    exact.push_back(json::parse(line)["plateno"]);
  }
  EXPECT_EQ(exact, plates);
}

TEST(CliReports, BadQueriesAndMissingDatabasesAreRefusedClearly) {
  TempDir dir;
  const std::string missing = (dir.path() / "none.db").string();
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"reports", "--store", "sqlite:" + missing}, 1, "no report database at " + missing},
      {{"reports", "--store", "sqlite:" + missing, "--since", "yesterday"}, 2,
       "--since 'yesterday' is not a UTC time"},
      {{"reports", "--store", "sqlite:" + missing, "--limit", "0"}, 2, "--limit"},
      {{"reports", "prune", "--store", "sqlite:" + missing}, 2, "--retain-days"},
      {{"reports", "--store", "postgresql://ops:hunter2@127.0.0.1:1/reports"}, 1,
       "cannot connect to the PostgreSQL store postgresql://ops:***@127.0.0.1:1/reports"},
      {{"listen", "--listen", "127.0.0.1:0", "--store", "jsonl", "--retain-days", "3"}, 2,
       "need a database --store"},
  };
  for (const auto& c : cases) {
    const ChildResult result = RunCli(c.args);
    EXPECT_EQ(result.exit_code, c.code) << Describe(result);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << Describe(result);
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
  }
}

// Reports of ten days ago go when the receiver starts with --retain-days,
// and with `reports prune`; today's stay.
TEST(CliReports, OldReportsArePrunedByTheReceiverAndByThePruneCommand) {
  TempDir dir;
  const std::string path = (dir.path() / "reports.db").string();
  const std::string store = "sqlite:" + path;
  std::string error;
  auto backdate = [&](const std::string& plate) {
    std::unique_ptr<tessadon::cli::SqlConnection> db = tessadon::cli::OpenSqlite(path, false, &error);
    ASSERT_NE(db, nullptr) << error;
    ASSERT_TRUE(db->Exec("UPDATE reports SET received_at = received_at - 864000 WHERE id IN "
                         "(SELECT report_id FROM plates WHERE plate_no = $1)",
                         {tessadon::cli::SqlParam::Text(plate)}, nullptr, &error))
        << error;
  };
  {
    Listener listener({"--store", store}, dir.path() / "out");
    auto stub = CameraStub(listener.address());
    for (const char* plate : {"OLD1", "OLD2", "NEW1"}) {
      ASSERT_EQ(Post(stub.get(), Report(plate, 0.5f, "\xFF\xD8\xFF " + std::string(plate))),
                hisi::SUCCESS);
    }
  }
  backdate("OLD1");
  {
    Listener listener({"--store", store, "--retain-days", "3"}, dir.path() / "out");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Reports(store, {"export"}).size() != 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(PlatesOf(Reports(store, {"--json"})), (std::set<std::string>{"OLD2", "NEW1"}));
  backdate("OLD2");
  EXPECT_EQ(Reports(store, {"prune", "--retain-days", "3"}),
            std::vector<std::string>{"removed 1 reports older than 3 days"});
  EXPECT_EQ(PlatesOf(Reports(store, {"--json"})), std::set<std::string>{"NEW1"});
}

class CliReportsEngine : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why;
    if (std::string(GetParam()) == "postgres" && !HavePostgres(&why)) {
      GTEST_SKIP() << "no PostgreSQL for this test: " << why;
    }
    store_ = StoreFor(GetParam(), dir_.path());
  }

  std::unique_ptr<Listener> Listen(const std::string& name) {
    return std::make_unique<Listener>(std::vector<std::string>{"--store", store_},
                                      dir_.path() / name);
  }

  // tag -> the report's line, from the export.
  std::map<std::string, json> Stored() {
    std::map<std::string, json> stored;
    for (const std::string& line : Reports(store_, {"export"})) {
      const json report = json::parse(line);
      const std::string tag = report["plateinfos"][0]["plateno"];
      EXPECT_EQ(stored.count(tag), 0u) << "stored twice: " << tag;
      stored[tag] = report;
    }
    return stored;
  }

  TempDir dir_;
  std::string store_;
};

// Killed while senders keep posting: after the restart every acknowledged
// report is there once, its plate and image as sent.
TEST_P(CliReportsEngine, AReceiverKilledUnderLoadLosesNoAcknowledgedReport) {
  constexpr int kRounds = 3;
  constexpr int kSenders = 4;
  std::mutex mutex;
  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    std::unique_ptr<Listener> listener = Listen("out");
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        auto stub = CameraStub(listener->address());
        for (int n = 0; n < 200; ++n) {
          const std::string tag =
              "T" + std::to_string(round) + "-" + std::to_string(s) + "-" + std::to_string(n);
          const int status = Post(stub.get(), Report(tag, 0.5f, "\xFF\xD8\xFF " + tag), true);
          if (status < 0) return;  // killed
          if (status == hisi::SUCCESS) {
            std::lock_guard<std::mutex> lock(mutex);
            acknowledged.insert(tag);
          }
          ++answered;
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    while (answered < 20 + 15 * round &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    listener->process().Signal(SIGKILL);
    for (std::thread& t : senders) t.join();
  }
  std::unique_ptr<Listener> last = Listen("out");
  auto stub = CameraStub(last->address());
  ASSERT_EQ(Post(stub.get(), Report("last", 0.5f, "\xFF\xD8\xFF last")), hisi::SUCCESS);
  acknowledged.insert("last");
  ASSERT_GE(acknowledged.size(), 60u);

  const std::map<std::string, json> stored = Stored();
  for (const std::string& tag : acknowledged) {
    const auto found = stored.find(tag);
    ASSERT_NE(found, stored.end()) << "lost: " << tag;
    EXPECT_EQ(ReadFile(found->second["image"].get<std::string>()), "\xFF\xD8\xFF " + tag);
  }
}

// Each report goes to both receivers at once, as two cameras' copies (or a
// camera retrying on the other address) would: both answer SUCCESS, the
// database has it once, and one of the two says it was a repeat.
TEST_P(CliReportsEngine, TwoReceiversOnOneDatabaseStoreEveryReportOnce) {
  constexpr int kReports = 40;
  std::unique_ptr<Listener> receivers[] = {Listen("a"), Listen("b")};
  std::vector<std::thread> senders;
  std::atomic<int> successes{0};
  for (const auto& receiver : receivers) {
    senders.emplace_back([&, address = receiver->address()] {
      auto stub = CameraStub(address);
      for (int n = 0; n < kReports; ++n) {
        const std::string tag = "R" + std::to_string(n);
        if (Post(stub.get(), Report(tag, 0.5f, "\xFF\xD8\xFF " + tag)) == hisi::SUCCESS) {
          ++successes;
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(successes, 2 * kReports);
  EXPECT_EQ(Stored().size(), static_cast<std::size_t>(kReports));
  int repeats = 0;
  std::set<std::int64_t> ids;
  for (const auto& receiver : receivers) {
    for (const std::string& line : Lines(receiver->Stop().out)) {
      const json report = json::parse(line);
      if (report.value("repeat", false)) ++repeats;
      ids.insert(report["seq"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(repeats, kReports);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kReports));
}

INSTANTIATE_TEST_SUITE_P(Engines, CliReportsEngine, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessadon_test

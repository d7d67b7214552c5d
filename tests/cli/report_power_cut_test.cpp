// Power cuts while the receiver stores a report, for each store: a child
// stores the report with the power-cut layer armed and is cut before each of
// its file operations in turn, and once just after the acknowledgement; the
// tree is rebuilt as each kind of loss may leave it, and the store reopened.
// Every acknowledged report must be there whole, and a report that was not
// acknowledged whole or not at all; sent again, it is recognised or stored.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/sqlite_connection.h"
#include "cli/store/jsonl/jsonl_store.h"
#include "common/crypto/sha256.h"
#include "power_cut/power_cut.h"

namespace tessadon::cli {
namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
namespace power_cut = tessadon::test::power_cut;
using nlohmann::json;
using tessadon_test::ReadWholeFile;
using tessadon_test::TempDir;

constexpr power_cut::Loss kLosses[] = {power_cut::Loss::kUnsyncedDropped,
                                       power_cut::Loss::kUnsyncedTorn,
                                       power_cut::Loss::kNamesKept};

const char* LossName(power_cut::Loss loss) {
  switch (loss) {
    case power_cut::Loss::kUnsyncedDropped: return "unsynced dropped";
    case power_cut::Loss::kUnsyncedTorn: return "unsynced torn";
    case power_cut::Loss::kNamesKept: return "names kept";
  }
  return "?";
}

std::string HexOf(const std::string& data) {
  return tools::ToHex(tools::DigestBytes(tools::Sha256(data)));
}

// Images large enough that half of one is plainly not the image.
hisi::PlateInfoRequest Report(char fill, bool with_images) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(with_images ? std::string("\xFF\xD8\xFF", 3) + std::string(6000, fill)
                                     : std::string());
  hisi::BasicPlateInfo* plate = report.add_plateinfos();
  plate->set_plateno(std::string("KA-0") + fill);
  plate->set_platenobytes(plate->plateno());
  plate->set_platecolorname("yellow");
  plate->set_xmin(1);
  plate->set_ymin(2);
  plate->set_xmax(3);
  plate->set_ymax(4);
  plate->set_confidence(0.5f);
  if (with_images) plate->set_imagebuffer(std::string(3000, static_cast<char>(fill + 1)));
  return report;
}

// The images of a report, as the store gives their places: the report's
// own first, then each plate's ("" for none).
std::vector<std::string> ImagesOf(const hisi::PlateInfoRequest& report) {
  std::vector<std::string> images = {report.imagebuffer()};
  for (const hisi::BasicPlateInfo& plate : report.plateinfos()) images.push_back(plate.imagebuffer());
  return images;
}

// The content of the file a line names for the image at `place` (0: the
// report's own, i: plate i).
std::optional<std::string> ImageFile(const json& line, std::size_t place) {
  const json::json_pointer pointer(place == 0 ? "/image"
                                              : "/plateinfos/" + std::to_string(place - 1) +
                                                    "/image");
  if (!line.contains(pointer) || !line[pointer].is_string()) return std::nullopt;
  const std::string path = line[pointer];
  if (!fs::is_regular_file(path)) return std::nullopt;
  return ReadWholeFile(path);
}

// A store as the receiver uses it: opened in `root` by a fresh process,
// one report stored, and what it holds read back after a restart.
class Subject {
 public:
  virtual ~Subject() = default;
  // Opens the store and stores `report`: true once acknowledged.
  virtual bool Store(const fs::path& root, const hisi::PlateInfoRequest& report, bool* repeat,
                     std::string* error) = 0;
  // Opens the store after a restart: each stored report's line by its
  // digest, with any fault found in what the store holds added to *faults.
  virtual std::map<std::string, json> Read(const fs::path& root,
                                           std::vector<std::string>* faults) = 0;
  // The content of the image that a line names at `place` (0: the
  // report's own, i: plate i), or nullopt for one missing.
  virtual std::optional<std::string> Image(const fs::path& root, const json& line,
                                           std::size_t place) = 0;
};

class FolderSubject final : public Subject {
 public:
  static fs::path Dir(const fs::path& root) { return root / "reports"; }

  bool Store(const fs::path& root, const hisi::PlateInfoRequest& report, bool* repeat,
             std::string* error) override {
    ReportStore store;
    StoredReport stored;
    if (!store.Open(Dir(root), error) || !store.Store(report, "peer", &stored, error)) return false;
    *repeat = stored.repeat;
    return true;
  }

  std::map<std::string, json> Read(const fs::path& root,
                                   std::vector<std::string>* faults) override {
    std::map<std::string, json> lines;
    ReportStore store;
    std::string error;
    if (!store.Open(Dir(root), &error)) {
      faults->push_back("the store does not open: " + error);
      return lines;
    }
    const std::string log = ReadWholeFile(Dir(root) / ReportStore::kLogName);
    if (!log.empty() && log.back() != '\n') faults->push_back("the log ends in a torn line");
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
      const json line = json::parse(text, nullptr, false);
      if (line.is_discarded() || !line.contains("sha256")) {
        faults->push_back("a line that is not a report's: " + text.substr(0, 80));
        continue;
      }
      // A repeat names the line stored first; that one holds the images.
      if (!line.value("repeat", false)) lines[line["sha256"]] = line;
    }
    return lines;
  }

  std::optional<std::string> Image(const fs::path&, const json& line,
                                   std::size_t place) override {
    return ImageFile(line, place);
  }
};

class SqliteSubject final : public Subject {
 public:
  // `synchronous` other than "" replaces the store's setting on each of its
  // connections, to show what the setting is worth.
  SqliteSubject(bool images_in_store, std::string synchronous)
      : images_in_store_(images_in_store), synchronous_(std::move(synchronous)) {}

  static fs::path Database(const fs::path& root) { return root / "db" / "reports.db"; }
  static fs::path Out(const fs::path& root) { return root / "out"; }

  bool Store(const fs::path& root, const hisi::PlateInfoRequest& report, bool* repeat,
             std::string* error) override {
    std::unique_ptr<ReportDb> db = Open(root, error);
    if (db == nullptr) return false;
    if (!synchronous_.empty()) {
      // The schema is there already; the store's own connections, the
      // setting changed.
      const fs::path path = Database(root);
      const std::string pragma = "PRAGMA synchronous=" + synchronous_;
      db = std::make_unique<ReportDb>(
          [path, pragma](std::string* e) {
            std::unique_ptr<SqlConnection> connection = OpenSqlite(path, true, e);
            if (connection != nullptr && !connection->ExecScript(pragma, e)) connection.reset();
            return connection;
          },
          1, Options(root));
    }
    StoredReport stored;
    if (!db->Store(report, "ipv4:127.0.0.1:9", &stored, error)) return false;
    *repeat = stored.repeat;
    return true;
  }

  std::map<std::string, json> Read(const fs::path& root,
                                   std::vector<std::string>* faults) override {
    std::map<std::string, json> lines;
    std::string error;
    // A damaged database is a fault of its own, and reading it further
    // may not end. One cut before it was made is made afresh.
    if (fs::exists(Database(root))) {
      std::vector<SqlRow> check;
      std::unique_ptr<SqlConnection> raw = OpenSqlite(Database(root), false, &error);
      if (raw == nullptr || !raw->Exec("PRAGMA integrity_check", {}, &check, &error) ||
          check.size() != 1 || check[0][0] != std::optional<std::string>("ok")) {
        faults->push_back("the database is damaged" + (error.empty() ? "" : ": " + error));
        return lines;
      }
    }
    std::unique_ptr<ReportDb> db = Open(root, &error);
    if (db == nullptr) {
      faults->push_back("the database does not open: " + error);
      return lines;
    }
    if (!db->Export([&](const std::string& text) {
          const json line = json::parse(text);
          lines[line["sha256"]] = line;
        },
        &error)) {
      faults->push_back("the export fails: " + error);
    }
    if (images_in_store_) {
      CheckImageRows(root, faults);
    } else {
      CheckImageFiles(root, faults);
    }
    return lines;
  }

  std::optional<std::string> Image(const fs::path& root, const json& line,
                                   std::size_t place) override {
    if (!images_in_store_) {
      return ImageFile(line, place);
    }
    std::string error;
    std::unique_ptr<SqlConnection> connection = OpenSqlite(Database(root), false, &error);
    std::vector<SqlRow> rows;
    const std::string sql =
        place == 0 ? "SELECT i.data FROM reports r JOIN images i ON i.sha256 = r.image_sha256 "
                     "WHERE r.id = $1"
                   : "SELECT i.data FROM plates p JOIN images i ON i.sha256 = p.image_sha256 "
                     "WHERE p.report_id = $1 AND p.position = $2";
    if (connection == nullptr ||
        !connection->Exec(sql,
                          {SqlParam::Int(line["seq"].get<std::int64_t>()),
                           SqlParam::Int(static_cast<std::int64_t>(place) - 1)},
                          &rows, &error) ||
        rows.empty() || !rows[0][0]) {
      return std::nullopt;
    }
    return *rows[0][0];
  }

 private:
  ReportDbOptions Options(const fs::path& root) const { return {Out(root), images_in_store_, true}; }

  std::unique_ptr<ReportDb> Open(const fs::path& root, std::string* error) const {
    return ReportDb::Open("sqlite:" + Database(root).string(), Options(root), error);
  }

  // Each row of `images` holds the bytes of its digest, and each digest a
  // report or plate names has its row.
  void CheckImageRows(const fs::path& root, std::vector<std::string>* faults) const {
    std::string error;
    std::unique_ptr<SqlConnection> connection = OpenSqlite(Database(root), false, &error);
    std::vector<SqlRow> images, named;
    if (connection == nullptr ||
        !connection->Exec("SELECT sha256, data FROM images", {}, &images, &error) ||
        !connection->Exec("SELECT image_sha256 FROM reports WHERE image_sha256 IS NOT NULL "
                          "AND image_sha256 NOT IN (SELECT sha256 FROM images) UNION "
                          "SELECT image_sha256 FROM plates WHERE image_sha256 IS NOT NULL "
                          "AND image_sha256 NOT IN (SELECT sha256 FROM images)",
                          {}, &named, &error)) {
      faults->push_back("the images cannot be read: " + error);
      return;
    }
    for (const SqlRow& row : images) {
      if (HexOf(row[1].value_or("")) != row[0].value_or("")) {
        faults->push_back("the image row " + row[0].value_or("") + " holds other bytes");
      }
    }
    for (const SqlRow& row : named) faults->push_back("no image row " + row[0].value_or(""));
  }

  // Every image file holds the bytes its name is the digest of; a
  // temporary one (a write cut short) is left for the sweep.
  void CheckImageFiles(const fs::path& root, std::vector<std::string>* faults) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Out(root) / "images", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!it->is_regular_file() || name.rfind('.', 0) == 0) continue;
      if (HexOf(ReadWholeFile(it->path())) != it->path().stem().string()) {
        faults->push_back("the image file " + name + " holds other bytes than its name says");
      }
    }
  }

  bool images_in_store_;
  std::string synchronous_;
};

struct Run {
  bool acknowledged = false;
  bool ended = false;  // by the cut or after the acknowledgement
  std::uint64_t operations = 0;
};

// Forks a child that arms the layer with `cut_at`, stores `report`, tells
// whether it was acknowledged and how many operations it took, and dies
// there: what a power cut just after the answer leaves. The child is given
// 60 s.
Run StoreInChild(Subject* subject, const fs::path& root, const fs::path& journal,
                 std::uint64_t cut_at, const hisi::PlateInfoRequest& report) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    power_cut::Arm({root, journal, cut_at});
    bool repeat = false;
    std::string error;
    bool acknowledged = false;
    try {
      acknowledged = subject->Store(root, report, &repeat, &error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!acknowledged) std::fprintf(stderr, "not stored: %s\n", error.c_str());
    char message[1 + sizeof(std::uint64_t)];
    message[0] = acknowledged ? 'y' : 'n';
    const std::uint64_t operations = power_cut::Operations();
    std::memcpy(message + 1, &operations, sizeof operations);
    if (::write(pipe_fds[1], message, sizeof message) != sizeof message) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
    ::_exit(3);
  }
  ::close(pipe_fds[1]);
  Run run;
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  char message[1 + sizeof(std::uint64_t)];
  if (::read(pipe_fds[0], message, sizeof message) == sizeof message) {
    run.acknowledged = message[0] == 'y';
    std::memcpy(&run.operations, message + 1, sizeof run.operations);
  }
  ::close(pipe_fds[0]);
  run.ended = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return run;
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// After a restore: the acknowledged reports whole, `report` whole or
// absent, and `report` sent again recognised or stored whole.
void CheckRestored(Subject* subject, const fs::path& root,
                   const std::vector<hisi::PlateInfoRequest>& acknowledged,
                   const hisi::PlateInfoRequest& report, std::vector<std::string>* faults) {
  auto whole = [&](const std::map<std::string, json>& lines, const hisi::PlateInfoRequest& r,
                   const char* which) {
    const auto found = lines.find(HexOf(r.SerializeAsString()));
    if (found == lines.end()) return false;
    const std::vector<std::string> images = ImagesOf(r);
    for (std::size_t place = 0; place < images.size(); ++place) {
      if (images[place].empty()) continue;
      const std::optional<std::string> image = subject->Image(root, found->second, place);
      if (!image) {
        faults->push_back(std::string(which) + " report without its image " +
                          std::to_string(place));
      } else if (*image != images[place]) {
        faults->push_back(std::string(which) + " report with other bytes in its image " +
                          std::to_string(place));
      }
    }
    return true;
  };
  std::map<std::string, json> lines = subject->Read(root, faults);
  for (const hisi::PlateInfoRequest& r : acknowledged) {
    if (!whole(lines, r, "an acknowledged")) faults->push_back("an acknowledged report is lost");
  }
  const bool there = whole(lines, report, "an unacknowledged");
  std::set<std::string> sent;
  for (const hisi::PlateInfoRequest& r : acknowledged) sent.insert(HexOf(r.SerializeAsString()));
  sent.insert(HexOf(report.SerializeAsString()));
  if (lines.size() != sent.size() - (there ? 0 : 1)) {
    faults->push_back(std::to_string(lines.size()) + " reports where none but those sent are");
  }
  bool repeat = false;
  std::string error;
  if (!subject->Store(root, report, &repeat, &error)) {
    faults->push_back("the report sent again is not stored: " + error);
    return;
  }
  if (repeat != there) {
    faults->push_back(there ? "the report sent again is stored twice"
                            : "the report sent again is taken for a repeat of nothing");
  }
  lines = subject->Read(root, faults);
  if (!whole(lines, report, "the resent")) faults->push_back("the report sent again is lost");
}

// Cuts the power before each operation of storing `report` in turn, and
// just after its acknowledgement; `earlier` are stored (and acknowledged)
// first. Returns the faults found, each with where the cut was.
std::vector<std::string> CutAtEachPoint(Subject* subject,
                                        const std::vector<hisi::PlateInfoRequest>& earlier,
                                        const hisi::PlateInfoRequest& report) {
  std::vector<std::string> found;
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path journal = dir.path() / "journal";
  const fs::path before = dir.path() / "before";
  fs::create_directory(root);
  for (const hisi::PlateInfoRequest& r : earlier) {
    bool repeat = false;
    std::string error;
    if (!subject->Store(root, r, &repeat, &error)) return {"the earlier report: " + error};
  }
  CopyTree(root, before);

  // Counted on the way to the acknowledgement, which is the last point.
  const Run counted = StoreInChild(subject, root, journal, 0, report);
  if (!counted.acknowledged || !counted.ended || counted.operations == 0) {
    return {"the counting run did not store the report"};
  }
  for (std::uint64_t cut_at = counted.operations + 1; cut_at >= 1; --cut_at) {
    const bool after_answer = cut_at > counted.operations;
    if (!after_answer) {
      CopyTree(before, root);
      const Run run = StoreInChild(subject, root, journal, cut_at, report);
      if (!run.ended || run.acknowledged) {
        found.push_back("the cut at " + std::to_string(cut_at) + " did not stop the store");
        continue;
      }
    }
    std::vector<hisi::PlateInfoRequest> acknowledged = earlier;
    if (after_answer) acknowledged.push_back(report);
    for (power_cut::Loss loss : kLosses) {
      const std::string where = (after_answer ? std::string("after the answer")
                                              : "at " + std::to_string(cut_at) + " of " +
                                                    std::to_string(counted.operations)) +
                                ", " + LossName(loss) + ": ";
      std::string error;
      if (!power_cut::Restore(journal, root, loss, &error)) {
        found.push_back(where + "no restore: " + error);
        continue;
      }
      std::vector<std::string> faults;
      CheckRestored(subject, root, acknowledged, report, &faults);
      for (const std::string& fault : faults) found.push_back(where + fault);
    }
  }
  return found;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(ReportPowerCut, FolderStoreKeepsEveryAcknowledgedReport) {
  struct Case {
    const char* name;
    bool earlier;
    bool images;
  };
  const Case cases[] = {
      {"a report with images after another", true, true},
      // The folder and the log made by this run: their names must last too.
      {"the first report, without images, in a new folder", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderSubject subject;
    std::vector<hisi::PlateInfoRequest> earlier;
    if (c.earlier) earlier.push_back(Report('a', true));
    const std::vector<std::string> faults =
        CutAtEachPoint(&subject, earlier, Report('b', c.images));
    EXPECT_TRUE(faults.empty()) << Lines(faults);
  }
}

struct SqliteCase {
  const char* name;
  bool images_in_store;
  bool earlier;
};

void PrintTo(const SqliteCase& c, std::ostream* os) { *os << c.name; }

class ReportPowerCutSqlite : public ::testing::TestWithParam<SqliteCase> {};

TEST_P(ReportPowerCutSqlite, KeepsEveryAcknowledgedReport) {
  SqliteSubject subject(GetParam().images_in_store, "");
  std::vector<hisi::PlateInfoRequest> earlier;
  if (GetParam().earlier) earlier.push_back(Report('a', true));
  const std::vector<std::string> faults = CutAtEachPoint(&subject, earlier, Report('c', true));
  EXPECT_TRUE(faults.empty()) << Lines(faults);
}

// A table of its own, as each case is a few seconds under the sanitizers.
INSTANTIATE_TEST_SUITE_P(
    Stores, ReportPowerCutSqlite,
    ::testing::Values(SqliteCase{"ImageFilesAfterAnotherReport", false, true},
                      SqliteCase{"ImagesInTheStoreAfterAnotherReport", true, true},
                      // The database, its folder and the image folders made by this run.
                      SqliteCase{"ImageFilesFirstReport", false, false}),
    [](const ::testing::TestParamInfo<SqliteCase>& info) { return info.param.name; });

// The same cuts find what synchronous=FULL is for: without a sync at each
// commit, an acknowledged report is gone after the power cut.
TEST(ReportPowerCut, SqliteWithoutSyncedCommitsLosesAcknowledgedReports) {
  SqliteSubject subject(false, "OFF");
  const std::vector<std::string> faults =
      CutAtEachPoint(&subject, {Report('a', true)}, Report('c', true));
  bool lost = false;
  for (const std::string& fault : faults) {
    lost = lost || (fault.find("after the answer, unsynced dropped: an acknowledged report is "
                               "lost") != std::string::npos);
  }
  EXPECT_TRUE(lost) << Lines(faults);
}

}  // namespace
}  // namespace tessadon::cli

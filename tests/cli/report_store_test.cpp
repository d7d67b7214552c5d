// Storage of received reports: files, names, the log line, failures.
#include "cli/store/jsonl/jsonl_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "common/crypto/sha256.h"

namespace tessadon::cli {
namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
using tessadon_test::ReadWholeFile;
using tessadon_test::TempDir;

// Builds a report with one plate and fixed values in its other fields, so two calls with equal
// arguments give messages with the same content. The repeat tests rely on that, because a report
// is recognised by the digest of its serialized bytes.
hisi::PlateInfoRequest Report(const std::string& image, const std::string& plate_image) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(image);
  hisi::BasicPlateInfo* plate = report.add_plateinfos();
  plate->set_plateno("KA-01");
  plate->set_platenobytes("KA-01");
  plate->set_platecolorname("yellow");
  plate->set_xmin(1);
  plate->set_ymin(2);
  plate->set_xmax(3);
  plate->set_ymax(4);
  plate->set_confidence(0.75f);
  // An empty plate image leaves the field untouched, so the tests can ask for a plate that has no
  // picture to store.
  if (!plate_image.empty()) plate->set_imagebuffer(plate_image);
  return report;
}

// Appends `text` to `path` as it is.
void AppendRaw(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next call reads it. Append mode also creates a missing file, which lets a test
  // write a log before any store has been opened.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Matches by substring, so a test can check the part of a warning it cares about without fixing
// the whole wording.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Uses lstat so that a symbolic link would be judged itself, not its target. The mask drops the
// file type bits and keeps the permission bits together with set-id and sticky, so a stray special
// bit also fails a comparison with 0700 or 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Parses the log line by line. getline also returns a last line without a newline, and parse
// throws on anything that is not JSON, so a torn or glued line fails the test here instead of
// being skipped.
std::vector<nlohmann::json> LogOf(const fs::path& dir) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadWholeFile(dir / ReportStore::kLogName));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The first store is opened and closed only to create the two missing folder levels; the second
// one then has to find its number from a file name, since no report has been logged yet.
TEST(ReportStore, SavesImagesAndOneLineAndContinuesTheNumbering) {
  TempDir dir;
  const fs::path out = dir.path() / "new" / "reports";
  {
    ReportStore first;
    std::string error;
    ASSERT_TRUE(first.Open(out, &error)) << error;
  }
  // A file left by an earlier run (or another writer) moves the numbering on.
  std::ofstream(out / "report-00000041.jpg") << "old";

  ReportStore store;
  StoredReport result;
  std::string error;
  ASSERT_TRUE(store.Open(out, &error)) << error;
  // The leading bytes are those of a JPEG, and the image is expected under a .jpg name; the
  // plate's plain text matches no such start and is expected under .bin.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, 'j');
  ASSERT_TRUE(store.Store(Report(jpeg, "plate image"), "ipv4:127.0.0.1:9", &result, &error))
      << error;
  const nlohmann::json stored = nlohmann::json::parse(result.line);
  // The highest number in the folder is 41, from the file planted above, so this report gets 42.
  EXPECT_EQ(stored["seq"], 42);
  EXPECT_EQ(stored["peer"], "ipv4:127.0.0.1:9");
  EXPECT_EQ(stored["image"], (out / "report-00000042.jpg").string());
  EXPECT_EQ(ReadWholeFile(out / "report-00000042.jpg"), jpeg);
  EXPECT_EQ(stored["plateinfos"][0]["image"], (out / "report-00000042-plate1.bin").string());
  EXPECT_EQ(ReadWholeFile(out / "report-00000042-plate1.bin"), "plate image");
  EXPECT_EQ(stored["plateinfos"][0]["platecolorname"], "yellow");
  // The log line carries the paths of the image files in place of the image bytes, for the report
  // and for its plates.
  EXPECT_FALSE(stored["plateinfos"][0].contains("imagebuffer"));
  EXPECT_FALSE(stored.contains("imagebuffer"));
  EXPECT_EQ(ReadWholeFile(out / "report-00000041.jpg"), "old");
  ASSERT_EQ(LogOf(out).size(), 1u);
  EXPECT_EQ(LogOf(out)[0], stored);
  // The result says what the line says.
  EXPECT_EQ(result.seq, 42u);
  EXPECT_FALSE(result.repeat);
  EXPECT_EQ(result.sha256_hex, stored["sha256"]);
  EXPECT_EQ(result.images.report, stored["image"]);
  EXPECT_EQ(result.images.plates,
            std::vector<std::string>{stored["plateinfos"][0]["image"].get<std::string>()});
}

TEST(ReportStore, AFailedStoreLeavesNothingBehind) {
  TempDir dir;
  ReportStore store;
  StoredReport result;
  std::string error;
  ASSERT_TRUE(store.Open(dir.path() / "r", &error));
  // The folder vanishes under an open store. Store has to fail with a message, and it must not
  // create the folder again, which the exists check below would show.
  fs::remove_all(dir.path() / "r");
  EXPECT_FALSE(store.Store(Report("image", ""), "peer", &result, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "r"));

  std::ofstream(dir.path() / "plain") << "x";
  ReportStore on_a_file;
  EXPECT_FALSE(on_a_file.Open(dir.path() / "plain", &error));
}

TEST(ReportStore, ConcurrentStoresGetDistinctNamesAndWholeLines) {
  TempDir dir;
  ReportStore store;
  std::string error;
  ASSERT_TRUE(store.Open(dir.path(), &error));
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The store is
    // captured by reference and outlives the threads, which are all joined before the test reads
    // the log.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        StoredReport result;
        std::string failure;
        // The text runs from "image 0" to "image 79" (7 * 10 + 9), so no two reports are alike.
        // Equal ones would count as repeats, whose lines have a null image, and the file count
        // below would not hold.
        EXPECT_TRUE(store.Store(Report("image " + std::to_string(t * kEach + i), ""), "peer",
                                &result, &failure))
            << failure;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto lines = LogOf(dir.path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> images;
  for (const auto& line : lines) {
    // Collects file contents, not names: if two stores had shared a name, one image would have
    // replaced the other and the set would hold fewer than 80 entries.
    images.insert(ReadWholeFile(line["image"].get<std::string>()));
  }
  EXPECT_EQ(images.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A line cut short by a crash (or an append that could not be undone) was
// never acknowledged; the next report's line must not be glued onto it.
TEST(ReportStore, AnIncompleteLastLineIsCutBeforeTheNextLine) {
  // Two complete lines, each with its newline. They carry no digest, so the report stored below
  // cannot be taken for a repeat of them, and they set the next number to 3.
  const std::string whole =
      "{\"seq\":1,\"image\":null,\"plateinfos\":[]}\n{\"seq\":2,\"image\":null,\"plateinfos\":[]}\n";
  struct Case {
    const char* name;
    std::string before;
    std::string fragment;
    // When true, the fragment is appended after Open, so only Store can notice and cut it. When
    // false, it is there before the store starts.
    bool left_while_serving;
    // A number inside the fragment does not count: with "seq":9 alone in the file, the next report
    // is still number 1.
    std::uint64_t next_sequence;
  };
  const Case cases[] = {
      {"after whole lines", whole, "{\"seq\":3,\"received\":\"2026-12-", false, 3},
      {"alone in the file", "", "{\"seq\":9,\"rec", false, 1},
      {"without a line start", whole, "ived\":\"2026", false, 3},
      {"while serving", whole, "{\"seq\":3,\"plateinfos\":[{\"pla", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / ReportStore::kLogName;
    AppendRaw(log, c.before);
    if (!c.left_while_serving) AppendRaw(log, c.fragment);
    std::vector<std::string> warnings;
    ReportStore store([&warnings](const std::string& w) { warnings.push_back(w); });
    StoredReport result;
    std::string error;
    ASSERT_TRUE(store.Open(dir.path(), &error)) << error;
    if (c.left_while_serving) AppendRaw(log, c.fragment);
    // A report without images leaves no files, so the number it gets depends on the log alone.
    ASSERT_TRUE(store.Store(Report("", ""), "peer", &result, &error)) << error;

    // Compares bytes, not parsed lines: the whole lines must be untouched, the fragment gone and
    // the new line ended by exactly one newline.
    EXPECT_EQ(ReadWholeFile(log), c.before + result.line + "\n");
    EXPECT_EQ(nlohmann::json::parse(result.line)["seq"], c.next_sequence);
    // The warning gives the length of what was cut and the file it was cut from. For the fragment
    // that stands alone in the file that is 13 bytes.
    EXPECT_TRUE(Contains(warnings, "incomplete last line of " +
                                       std::to_string(c.fragment.size()) + " bytes from " +
                                       log.string()))
        << testing::PrintToString(warnings);
  }
}

// What a power cut leaves at the end of the log: the line of a report that
// was never acknowledged, in part, or with zeros where its bytes did not
// reach the disk. It is cut as the store opens, before anyone reads the
// log, and its report is not taken for stored.
TEST(ReportStore, ATornLastLineIsCutAtOpenAndItsReportIsNotTakenForStored) {
  // The kept report has no images, while the torn one has both kinds. That difference shows later:
  // the files of the torn report stay in the folder after its line is cut, and they hold its
  // number.
  const hisi::PlateInfoRequest kept = Report("", "");
  const hisi::PlateInfoRequest torn = Report("\xFF\xD8\xFF torn", std::string(300, 'p'));
  struct Case {
    const char* name;
    // Turns the complete line into what is found on disk after the cut. A plain function pointer
    // is enough because the lambdas capture nothing.
    std::string (*tail)(const std::string& line);
  };
  const Case cases[] = {
      {"its first half", [](const std::string& l) { return l.substr(0, l.size() / 2); }},
      {"zeros", [](const std::string& l) { return std::string(l.size() + 1, '\0'); }},
      {"its start and end, zeros between",
       [](const std::string& l) {
         // The result is as long as the real line with its newline: with 600 bytes, 200 are kept,
         // 200 are zeros and the last 200 are kept. The seq and digest at the start stay readable
         // and the newline is in place, so neither of them proves that a line is whole; only the
         // zeros give it away.
         const std::size_t third = l.size() / 3;
         return l.substr(0, third) + std::string(third, '\0') + l.substr(2 * third) + "\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string first, second, line, error;
    {
      ReportStore store;
      ASSERT_TRUE(store.Open(dir.path(), &error)) << error;
      StoredReport stored;
      ASSERT_TRUE(store.Store(kept, "peer", &stored, &error)) << error;
      first = stored.line;
      ASSERT_TRUE(store.Store(torn, "peer", &stored, &error)) << error;
      second = stored.line;
    }
    // The images of the torn line were synced before it was written.
    ASSERT_GT(second.size() / 3, 128u);  // the zeros past the digest
    const fs::path log = dir.path() / ReportStore::kLogName;
    const std::string whole = first + "\n";
    // Shrinks the log to the first line and puts the damaged form where the second one was. The
    // store that wrote it is already closed by the end of its scope.
    fs::resize_file(log, whole.size());
    AppendRaw(log, c.tail(second));

    std::vector<std::string> warnings;
    ReportStore store([&warnings](const std::string& w) { warnings.push_back(w); });
    ASSERT_TRUE(store.Open(dir.path(), &error)) << error;
    // Read before any Store call, so the cut must have been made by Open itself.
    EXPECT_EQ(ReadWholeFile(log), whole);
    EXPECT_TRUE(Contains(warnings, "incomplete last line")) << testing::PrintToString(warnings);
    StoredReport result;
    // Had the digest of the cut line been remembered, this would come back as a repeat and the
    // report would never get a complete line in the log.
    ASSERT_TRUE(store.Store(torn, "peer", &result, &error)) << error;
    EXPECT_FALSE(result.repeat);
    const nlohmann::json stored = nlohmann::json::parse(result.line);
    EXPECT_EQ(stored["seq"], 3);  // past the files the cut line named
    EXPECT_EQ(ReadWholeFile(stored["image"].get<std::string>()), torn.imagebuffer());
    // The first line survived the cut, so its digest is still known. The log then has three lines:
    // the kept report, the torn one stored anew, and this repeat.
    ASSERT_TRUE(store.Store(kept, "peer", &result, &error)) << error;
    EXPECT_TRUE(result.repeat);
    EXPECT_EQ(LogOf(dir.path()).size(), 3u);
  }
}

TEST(ReportStore, NumberingContinuesAfterTheLogsHighestNumber) {
  TempDir dir;
  StoredReport result;
  std::string error;
  {
    ReportStore first;
    ASSERT_TRUE(first.Open(dir.path(), &error)) << error;
    ASSERT_TRUE(first.Store(Report("", ""), "peer", &result, &error)) << error;
    // This report equals the one before it, so it is a repeat, yet it takes number 2 and a line of
    // its own. The restarted store therefore has to go on with 3.
    ASSERT_TRUE(first.Store(Report("", ""), "peer", &result, &error)) << error;
  }
  // Reports without an image leave no file to count: the log has the numbers.
  ReportStore second;
  ASSERT_TRUE(second.Open(dir.path(), &error)) << error;
  ASSERT_TRUE(second.Store(Report("", ""), "peer", &result, &error)) << error;
  EXPECT_EQ(nlohmann::json::parse(result.line)["seq"], 3);

  // Lines are in the order the reports were acknowledged, not numbered.
  TempDir other;
  AppendRaw(other.path() / ReportStore::kLogName,
            "{\"seq\":7,\"image\":null}\n{\"seq\":5,\"image\":null}\n");
  ReportStore third;
  ASSERT_TRUE(third.Open(other.path(), &error)) << error;
  ASSERT_TRUE(third.Store(Report("", ""), "peer", &result, &error)) << error;
  // The highest number decides, 7 + 1 = 8. Going by the last line would give 6, and the number 7
  // would come round again.
  EXPECT_EQ(nlohmann::json::parse(result.line)["seq"], 8);
}

TEST(ReportStore, TheFolderAndItsFilesAreForTheOwnerAlone) {
  TempDir dir;
  // The modes are the store's own, not what the umask leaves of them.
  const mode_t umask_before = ::umask(0);
  const fs::path out = dir.path() / "new" / "reports";
  ReportStore store;
  StoredReport result;
  std::string error;
  // The results are kept in variables and asserted only after the umask is back: a failed ASSERT
  // leaves the test at once, and the changed umask would then apply to the rest of the process.
  const bool opened = store.Open(out, &error);
  const bool stored = opened && store.Store(Report("jpeg", "plate"), "peer", &result, &error);
  ::umask(umask_before);
  ASSERT_TRUE(stored) << error;
  EXPECT_EQ(ModeOf(out), 0700u);
  // The parent folder was missing too and was created on the way, so it has to be just as closed.
  EXPECT_EQ(ModeOf(dir.path() / "new"), 0700u);
  EXPECT_EQ(ModeOf(out / ReportStore::kLogName), 0600u);
  const nlohmann::json stored_line = nlohmann::json::parse(result.line);
  EXPECT_EQ(ModeOf(stored_line["image"].get<std::string>()), 0600u);
  EXPECT_EQ(ModeOf(stored_line["plateinfos"][0]["image"].get<std::string>()), 0600u);

  // A folder of ours left open by an earlier version is narrowed, and said so.
  fs::permissions(out, fs::perms(0755));
  fs::permissions(out / ReportStore::kLogName, fs::perms(0644));
  std::vector<std::string> warnings;
  ReportStore again([&warnings](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(again.Open(out, &error)) << error;
  EXPECT_EQ(ModeOf(out), 0700u);
  EXPECT_EQ(ModeOf(out / ReportStore::kLogName), 0600u);
  // The warning quotes the mode the folder had before it was narrowed, which can no longer be read
  // from the folder itself.
  EXPECT_TRUE(Contains(warnings, out.string() + " was open to others (mode 0755)"))
      << testing::PrintToString(warnings);
}

TEST(ReportStore, NoLinkInTheFolderIsFollowed) {
  // Says which name is a symbolic link and when it appears: the log before Open, the log between
  // Open and Store, or the image name the next report would use.
  enum class Planted { kLogBeforeOpen, kLogWhileServing, kImageWhileServing };
  const struct {
    const char* name;
    Planted planted;
  } cases[] = {{"the log, before start", Planted::kLogBeforeOpen},
               {"the log, while serving", Planted::kLogWhileServing},
               {"an image's name, while serving", Planted::kImageWhileServing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    std::ofstream(target) << "not the listener's";
    const fs::path out = dir.path() / "reports";
    const fs::path log = out / ReportStore::kLogName;
    // Created by the test, not by the store, because in the first case the link has to be inside
    // the folder before Open runs.
    fs::create_directory(out);
    if (c.planted == Planted::kLogBeforeOpen) fs::create_symlink(target, log);
    ReportStore store;
    StoredReport result;
    std::string error;
    const bool opened = store.Open(out, &error);
    if (c.planted == Planted::kLogBeforeOpen) {
      EXPECT_FALSE(opened);
      EXPECT_NE(error.find(log.string() + " is a symbolic link"), std::string::npos) << error;
    } else {
      ASSERT_TRUE(opened) << error;
      // The first report in an empty folder is number 1 and its bytes start like a JPEG, so this
      // is the very name the store tries first.
      const fs::path planted = c.planted == Planted::kLogWhileServing
                                   ? log
                                   : out / "report-00000001.jpg";
      // create_symlink throws if the name exists, so an existing log has to make room for the
      // link.
      if (c.planted == Planted::kLogWhileServing) fs::remove(log);
      fs::create_symlink(target, planted);
      const std::string jpeg = "\xFF\xD8\xFF image";
      const bool stored = store.Store(Report(jpeg, ""), "peer", &result, &error);
      if (c.planted == Planted::kLogWhileServing) {
        EXPECT_FALSE(stored);
        EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
        // The report was refused because of its log line, so its image must not stay behind
        // either.
        EXPECT_FALSE(fs::exists(out / "report-00000001.jpg"));
      } else {
        ASSERT_TRUE(stored) << error;
        // The name is taken; the report gets the next number.
        EXPECT_EQ(nlohmann::json::parse(result.line)["seq"], 2);
        EXPECT_EQ(ReadWholeFile(out / "report-00000002.jpg"), jpeg);
      }
    }
    // Holds in every case: neither a log line nor image bytes went through the link into the file
    // outside the folder.
    EXPECT_EQ(ReadWholeFile(target), "not the listener's");
  }
}

// Works out the expected digest without the store: SHA-256 over the whole serialized message, in
// hex. Images, plate text and coordinates all count, while the peer is a separate argument of
// Store and has no part in it.
std::string DigestHex(const hisi::PlateInfoRequest& report) {
  const tools::Sha256Digest d = tools::Sha256(report.SerializeAsString());
  return tools::ToHex(std::string(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Counts the entries of the folder itself, without the log, so it gives the number of stored image
// files.
std::size_t FilesIn(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != ReportStore::kLogName) ++count;
  return count;
}

TEST(ReportStore, AReportStoredBeforeIsARepeatAlsoAfterARestart) {
  TempDir dir;
  const std::string jpeg = "\xFF\xD8\xFF first";
  const hisi::PlateInfoRequest first = Report(jpeg, "plate one");
  const hisi::PlateInfoRequest second = Report("\xFF\xD8\xFF second", "plate two");
  StoredReport result;
  std::string error;
  {
    ReportStore store;
    ASSERT_TRUE(store.Open(dir.path(), &error)) << error;
    ASSERT_TRUE(store.Store(first, "peer", &result, &error)) << error;
    EXPECT_FALSE(result.repeat);
    const nlohmann::json stored = nlohmann::json::parse(result.line);
    EXPECT_EQ(stored["sha256"], DigestHex(first));
    EXPECT_FALSE(stored.contains("repeat"));
    // The numbers so far are 1 for the first report, 2 for this one and 3 for the repeat that
    // follows. The repeat adds a line but no files.
    ASSERT_TRUE(store.Store(second, "peer", &result, &error)) << error;
    EXPECT_FALSE(result.repeat);
    ASSERT_TRUE(store.Store(first, "peer", &result, &error)) << error;
    EXPECT_TRUE(result.repeat);
  }
  EXPECT_EQ(FilesIn(dir.path()), 4u);  // two reports' images, once each

  ReportStore again;
  ASSERT_TRUE(again.Open(dir.path(), &error)) << error;
  const struct {
    const hisi::PlateInfoRequest* report;
    int first_seq;
  } repeats[] = {{&second, 2}, {&first, 1}};
  // The new store knows the digests only from the log. The first report stands there twice, as
  // number 1 and as repeat number 3, and repeat_of must name number 1, where the images are.
  for (const auto& r : repeats) {
    ASSERT_TRUE(again.Store(*r.report, "peer", &result, &error)) << error;
    EXPECT_TRUE(result.repeat);
    const nlohmann::json stored = nlohmann::json::parse(result.line);
    // value() supplies a default when the key is missing, so a missing key fails the expectation;
    // operator[] on a const object must not be used for a key that is absent.
    EXPECT_EQ(stored.value("repeat", false), true);
    EXPECT_EQ(stored.value("repeat_of", 0), r.first_seq);
    EXPECT_EQ(stored["sha256"], DigestHex(*r.report));
    EXPECT_EQ(result.sha256_hex, DigestHex(*r.report));
    EXPECT_EQ(result.seq, stored["seq"].get<std::uint64_t>());
    EXPECT_TRUE(stored["image"].is_null());
    EXPECT_TRUE(result.images.report.empty());
    EXPECT_TRUE(stored["plateinfos"][0]["image"].is_null());
  }
  EXPECT_EQ(FilesIn(dir.path()), 4u);
  const auto lines = LogOf(dir.path());
  ASSERT_EQ(lines.size(), 5u);
  // Index 2 is the repeat from before the restart. The next line has number 4, so repeats are
  // counted in the numbering across a restart as well.
  EXPECT_EQ(lines[2].value("repeat_of", 0), 1);
  EXPECT_EQ(lines[3]["seq"], 4);
}

TEST(ReportStore, CopiesArrivingTogetherAreStoredOnce) {
  TempDir dir;
  ReportStore store;
  std::string error;
  ASSERT_TRUE(store.Open(dir.path(), &error));
  const hisi::PlateInfoRequest report = Report("\xFF\xD8\xFF same", "");
  constexpr int kCopies = 8;
  std::atomic<int> repeats{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCopies; ++t) {
    threads.emplace_back([&] {
      StoredReport result;
      std::string failure;
      EXPECT_TRUE(store.Store(report, "peer", &result, &failure)) << failure;
      // Whichever thread comes first stores the report and the other seven must see it as stored.
      // If looking up and storing were not one step, two threads could both find it new and the
      // folder would hold two images.
      if (result.repeat) ++repeats;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(repeats, kCopies - 1);
  EXPECT_EQ(FilesIn(dir.path()), 1u);
  EXPECT_EQ(LogOf(dir.path()).size(), static_cast<std::size_t>(kCopies));
}

// Only a digest in its place right after the seq is taken from a log line.
TEST(ReportStore, DigestsAreReadFromTheStartOfTheLogsLines) {
  const hisi::PlateInfoRequest report = Report("", "");
  const std::string hex = DigestHex(report);
  std::string upper = hex;
  // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string line;
    // Zero stands for a digest that must not be taken from the line, so the report is stored as a
    // new one.
    int repeat_of;
  } cases[] = {
      {"in place", "{\"seq\":3,\"sha256\":\"" + hex + "\",\"image\":null}", 3},
      {"after another key", "{\"seq\":3,\"image\":null,\"sha256\":\"" + hex + "\"}", 0},
      {"cut short", "{\"seq\":3,\"sha256\":\"" + hex.substr(0, 63) + "\"}", 0},
      {"upper case", "{\"seq\":3,\"sha256\":\"" + upper + "\"}", 0},
      {"without a seq", "{\"sha256\":\"" + hex + "\"}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The newline makes the line a complete one; without it the line would be cut as unfinished
    // and the case would not test how digests are read.
    AppendRaw(dir.path() / ReportStore::kLogName, c.line + "\n");
    ReportStore store;
    StoredReport result;
    std::string error;
    ASSERT_TRUE(store.Open(dir.path(), &error)) << error;
    ASSERT_TRUE(store.Store(report, "peer", &result, &error)) << error;
    EXPECT_EQ(result.repeat, c.repeat_of != 0);
    const nlohmann::json stored = nlohmann::json::parse(result.line);
    EXPECT_EQ(stored.value("repeat_of", 0), c.repeat_of);
  }
}

TEST(RecentDigests, TheOldestIsForgottenBeyondTheCapacity) {
  // The digests differ only in their first byte, which is enough to tell them apart.
  auto digest = [](unsigned char first) {
    tools::Sha256Digest d{};
    d[0] = first;
    return d;
  };
  // With room for two, the digests 1 and 2 fill it. Adding 1 again changes nothing, so 1 is still
  // the oldest and makes way for 3. If the second Add had renewed its place, 2 would have gone
  // instead.
  RecentDigests recent(2);
  recent.Add(digest(1), 10);
  recent.Add(digest(2), 20);
  recent.Add(digest(1), 30);  // seen: keeps its first seq and its place
  recent.Add(digest(3), 40);
  // Find answers 0 for a digest it does not hold, so 0 cannot serve as the number of a real
  // report.
  EXPECT_EQ(recent.Find(digest(1)), 0u);
  EXPECT_EQ(recent.Find(digest(2)), 20u);
  EXPECT_EQ(recent.Find(digest(3)), 40u);
  EXPECT_EQ(recent.size(), 2u);
}

}  // namespace
}  // namespace tessadon::cli

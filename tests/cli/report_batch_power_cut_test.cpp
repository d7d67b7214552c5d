// Power cut at every point of a batch of reports stored at once into the
// SQLite report database (tests/support/power_cut): each report answered
// before the cut is there afterwards, its row and its image file whole,
// whatever the disk kept of what was not synced.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cli/store/sql/sql_store.h"
#include "common/crypto/sha256.h"
#include "common/image/image_type.h"
#include "power_cut.h"

namespace tessadon::cli {
namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
namespace pc = tessadon::test::power_cut;
using nlohmann::json;

constexpr int kReports = 6;
constexpr pc::Loss kLosses[] = {pc::Loss::kUnsyncedDropped, pc::Loss::kUnsyncedTorn,
                                pc::Loss::kNamesKept};

hisi::PlateInfoRequest Report(int n) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("\xFF\xD8\xFF image of report " + std::to_string(n) +
                         std::string(4000, static_cast<char>('a' + n)));
  hisi::BasicPlateInfo* plate = report.add_plateinfos();
  plate->set_plateno("CUT" + std::to_string(n));
  plate->set_platenobytes(plate->plateno());
  plate->set_platecolorname("blue");
  plate->set_xmin(1);
  plate->set_ymin(2);
  plate->set_xmax(3);
  plate->set_ymax(4);
  plate->set_confidence(0.5f);
  return report;
}

class ReportBatchPowerCut : public ::testing::Test {
 protected:
  fs::path Root() const { return sandbox_.path() / "out"; }
  fs::path Journal() const { return sandbox_.path() / "journal"; }
  std::string Store() const { return "sqlite:" + (Root() / "reports.db").string(); }

  // An empty receiver folder with its database made.
  void Fresh() {
    fs::remove_all(Root());
    fs::create_directories(Root());
    std::string error;
    ASSERT_NE(ReportDb::Open(Store(), {Root(), false, true}, &error), nullptr) << error;
  }

  // The reports stored at once in a child armed to cut at `cut_at` (0:
  // never); the plates of those answered, and whether the cut ended it.
  std::pair<std::set<std::string>, bool> Armed(std::uint64_t cut_at) {
    int answers[2];
    if (::pipe(answers) != 0) return {{}, false};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(answers[0]);
      pc::Arm({Root(), Journal(), cut_at});
      std::string error;
      std::unique_ptr<ReportDb> db = ReportDb::Open(Store(), {Root(), false, true}, &error);
      if (db == nullptr) ::_exit(2);
      std::vector<std::thread> threads;
      for (int n = 0; n < kReports; ++n) {
        threads.emplace_back([&db, n, &answers] {
          StoredReport stored;
          std::string e;
          const std::string answer = "CUT" + std::to_string(n) + "\n";
          if (db->Store(Report(n), "ipv4:192.0.2.1:1", &stored, &e)) {
            if (::write(answers[1], answer.data(), answer.size()) < 0) ::_exit(3);
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      ::_exit(0);  // the power goes just after the last answer
    }
    ::close(answers[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(answers[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(answers[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::set<std::string> answered;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      answered.insert(text.substr(start, end - start));
    }
    return {answered, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
  }

  // Each loss in turn: every answered report has its row and its image.
  void CheckEveryLoss(const std::set<std::string>& answered) {
    for (pc::Loss loss : kLosses) {
      SCOPED_TRACE("loss " + std::to_string(static_cast<int>(loss)));
      std::string error;
      ASSERT_TRUE(pc::Restore(Journal(), Root(), loss, &error)) << error;
      std::unique_ptr<ReportDb> db = ReportDb::Open(Store(), {Root(), false, true}, &error);
      ASSERT_NE(db, nullptr) << error;
      std::set<std::string> found;
      ASSERT_TRUE(db->Export(
          [&](const std::string& line) {
            const json report = json::parse(line);
            const std::string plate = report["plateinfos"][0].dump();
            for (int n = 0; n < kReports; ++n) {
              if (plate.find("CUT" + std::to_string(n)) == std::string::npos) continue;
              found.insert("CUT" + std::to_string(n));
              EXPECT_EQ(tessadon_test::ReadWholeFile(report["image"].get<std::string>()),
                        Report(n).imagebuffer())
                  << "the image of a stored report is not whole";
            }
          },
          &error))
          << error;
      for (const std::string& plate : answered) {
        EXPECT_EQ(found.count(plate), 1u) << plate << " was answered and then lost";
      }
    }
  }

  tessadon_test::TempDir sandbox_;
};

TEST_F(ReportBatchPowerCut, EveryAnsweredReportOfABatchSurvivesACutAnywhere) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  const auto [all, cut] = Armed(0);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kReports)) << "a report was refused";
  ASSERT_FALSE(cut);
  const std::uint64_t points = pc::Operations(Journal());
  ASSERT_GT(points, 0u);
  for (std::uint64_t n = 1; n <= points + 1; ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(points));
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const bool after_answers = n > points;
    const auto [answered, was_cut] = Armed(after_answers ? 0 : n);
    // A child's threads race: a later run may take fewer points.
    if (!after_answers && !was_cut) continue;
    ASSERT_NO_FATAL_FAILURE(CheckEveryLoss(answered));
    if (::testing::Test::HasFailure()) return;  // one point is enough to read
  }
}

// What an earlier writer may leave behind unsynced and a lone report then
// finds in place: the image file itself (reports that arrive together leave
// their files to one sync of the file system, and a camera that gave up
// first never had it), or the folder of its images (a process made it and
// was killed before it synced it). The report must make it durable before it
// is answered.
TEST_F(ReportBatchPowerCut, WhatAReportFindsInPlaceUnsyncedIsSyncedBeforeItIsAnswered) {
  const hisi::PlateInfoRequest report = Report(0);
  const std::string sha = tools::ToHex(tools::DigestBytes(tools::Sha256(report.imagebuffer())));
  const struct {
    const char* left;
    bool file;  // else the folder
  } cases[] = {{"the image file", true}, {"the folder of the image", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const fs::path folder = Root() / "images" / sha.substr(0, 2);
    fs::create_directories(c.file ? folder : folder.parent_path());
    const fs::path file = folder / (sha + tools::ImageExtension(report.imagebuffer()));
    const pid_t pid = ::fork();
    if (pid == 0) {
      pc::Arm({Root(), Journal(), 0});
      if (c.file) {
        std::ofstream left(file, std::ios::binary);
        left << report.imagebuffer();
      } else {
        fs::create_directory(folder);
      }
      std::string error;
      std::unique_ptr<ReportDb> db = ReportDb::Open(Store(), {Root(), false, true}, &error);
      StoredReport stored;
      ::_exit(db != nullptr && db->Store(report, "ipv4:192.0.2.1:1", &stored, &error) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the report was not stored";
    std::string error;
    ASSERT_TRUE(pc::Restore(Journal(), Root(), pc::Loss::kUnsyncedDropped, &error)) << error;
    EXPECT_EQ(tessadon_test::ReadWholeFile(file), report.imagebuffer())
        << "the image of an answered report was lost";
  }
}

}  // namespace
}  // namespace tessadon::cli

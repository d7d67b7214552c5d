// Storage of received reports: files, names, the log line, failures.
#include "cli/report_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace tessadon::cli {
namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
using tessadon_test::ReadWholeFile;
using tessadon_test::TempDir;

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
  if (!plate_image.empty()) plate->set_imagebuffer(plate_image);
  return report;
}

std::vector<nlohmann::json> LogOf(const fs::path& dir) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadWholeFile(dir / ReportStore::kLogName));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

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
  std::string line, error;
  ASSERT_TRUE(store.Open(out, &error)) << error;
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, 'j');
  ASSERT_TRUE(store.Store(Report(jpeg, "plate image"), "ipv4:127.0.0.1:9", &line, &error))
      << error;
  const nlohmann::json stored = nlohmann::json::parse(line);
  EXPECT_EQ(stored["seq"], 42);
  EXPECT_EQ(stored["peer"], "ipv4:127.0.0.1:9");
  EXPECT_EQ(stored["image"], (out / "report-00000042.jpg").string());
  EXPECT_EQ(ReadWholeFile(out / "report-00000042.jpg"), jpeg);
  EXPECT_EQ(stored["plateinfos"][0]["image"], (out / "report-00000042-plate1.bin").string());
  EXPECT_EQ(ReadWholeFile(out / "report-00000042-plate1.bin"), "plate image");
  EXPECT_EQ(stored["plateinfos"][0]["platecolorname"], "yellow");
  EXPECT_FALSE(stored["plateinfos"][0].contains("imagebuffer"));
  EXPECT_FALSE(stored.contains("imagebuffer"));
  EXPECT_EQ(ReadWholeFile(out / "report-00000041.jpg"), "old");
  ASSERT_EQ(LogOf(out).size(), 1u);
  EXPECT_EQ(LogOf(out)[0], stored);
}

TEST(ReportStore, AFailedStoreLeavesNothingBehind) {
  TempDir dir;
  ReportStore store;
  std::string line, error;
  ASSERT_TRUE(store.Open(dir.path() / "r", &error));
  fs::remove_all(dir.path() / "r");
  EXPECT_FALSE(store.Store(Report("image", ""), "peer", &line, &error));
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
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string line, failure;
        EXPECT_TRUE(store.Store(Report("image " + std::to_string(t * kEach + i), ""), "peer",
                                &line, &failure))
            << failure;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto lines = LogOf(dir.path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> images;
  for (const auto& line : lines) {
    images.insert(ReadWholeFile(line["image"].get<std::string>()));
  }
  EXPECT_EQ(images.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tessadon::cli

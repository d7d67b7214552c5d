// tessadon listen: reports from the simulator and from the client, what is
// on disk once a report is acknowledged, and the refusals.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A report without any image: nothing of it but its line on disk.
ChildResult PostWithoutImage(const Listener& listener, const std::string& plate) {
  const json request = {{"imagebuffer", ""},
                        {"plateinfos",
                         {{{"plateno", plate}, {"platenobytes", ""}, {"platecolorname", "blue"},
                           {"xmin", 1}, {"ymin", 2}, {"xmax", 3}, {"ymax", 4},
                           {"confidence", 0.5}}}}};
  return RunCli({"--target", listener.address(), "call", "post_plate_info", "-d", request.dump()});
}

ChildResult Post(const Listener& listener, const fs::path& image,
                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--target", listener.address(), "post_plate_info", "--image",
                                   image.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunCli(args);
}

TEST(CliListen, StoresTheSimulatorsReportBeforeAnsweringAndStopsCleanly) {
  Listener listener;
  SimDevice device;
  ChildResult set = RunCliOn(device, {"set_managment_server", "--ip", "127.0.0.1", "--port",
                                      PortOf(listener.address())});
  ASSERT_EQ(set.exit_code, 0) << Describe(set);
  ASSERT_EQ(RunCliOn(device, {"take_snapshot"}).exit_code, 0);
  ASSERT_TRUE(listener.WaitForReports(1));

  const json report = json::parse(listener.LogLines().at(0));
  EXPECT_EQ(report["seq"], 1);
  ASSERT_TRUE(report["image"].is_string()) << report.dump();
  const std::string image = ReadFile(report["image"].get<std::string>());
  EXPECT_EQ(image.size(), report["image_bytes"].get<std::size_t>());
  EXPECT_EQ(image.substr(0, 3), "\xFF\xD8\xFF");
  ASSERT_FALSE(report["plateinfos"].empty());
  EXPECT_FALSE(report["plateinfos"][0]["plateno"].get<std::string>().empty());

  const ChildResult stopped = listener.Stop();
  EXPECT_EQ(stopped.exit_code, 0) << Describe(stopped);
  EXPECT_EQ(stopped.out, listener.LogLines().at(0) + "\n");
}

TEST(CliListen, ImagesLargerThanFourMiBAreStoredByteIdentical) {
  Listener listener;
  TempDir dir;
  const std::string image = SomeBytes(5u << 20, 11);
  WriteFile(dir.path() / "frame.jpg", image);
  ChildResult posted = Post(listener, dir.path() / "frame.jpg", {"--plate", "AB-123"});
  ASSERT_EQ(posted.exit_code, 0) << Describe(posted);
  // Acknowledged means on disk: no waiting needed.
  const std::vector<std::string> lines = listener.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  const json report = json::parse(lines[0]);
  EXPECT_EQ(ReadFile(report["image"].get<std::string>()), image);
  EXPECT_EQ(report["plateinfos"][0]["plateno"], "AB-123");

  // A plate's own image, given in JSON as base64, becomes a file as well.
  const json request = {{"imagebuffer", ""},
                        {"plateinfos",
                         {{{"plateno", "XY9"}, {"platenobytes", "WFk5"}, {"platecolorname", "blue"},
                           {"xmin", 1}, {"ymin", 2}, {"xmax", 3}, {"ymax", 4},
                           {"confidence", 0.5}, {"imagebuffer", "/9j/AAEC"}}}}};
  posted = RunCli({"--target", listener.address(), "call", "post_plate_info", "-d",
                   request.dump()});
  ASSERT_EQ(posted.exit_code, 0) << Describe(posted);
  const json second = json::parse(listener.LogLines().at(1));
  EXPECT_TRUE(second["image"].is_null());
  const std::string plate_image = second["plateinfos"][0]["image"];
  EXPECT_EQ(ReadFile(plate_image), std::string("\xFF\xD8\xFF\x00\x01\x02", 6));
  EXPECT_GT(plate_image, report["image"].get<std::string>());
}

TEST(CliListen, ConcurrentSendersAreAllStoredUnderDistinctNames) {
  Listener listener;
  TempDir dir;
  constexpr int kSenders = 8;
  for (int i = 0; i < kSenders; ++i) {
    WriteFile(dir.path() / std::to_string(i), SomeBytes(200000 + i, 100 + i));
  }
  std::vector<std::thread> senders;
  std::vector<int> codes(kSenders, -1);
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      codes[i] = Post(listener, dir.path() / std::to_string(i),
                      {"--plate", "P" + std::to_string(i)})
                     .exit_code;
    });
  }
  for (std::thread& t : senders) t.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(codes[i], 0) << i;

  const std::vector<std::string> lines = listener.LogLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSenders));
  std::set<std::string> names;
  for (const std::string& line : lines) {
    const json report = json::parse(line);
    const std::string plate = report["plateinfos"][0]["plateno"];
    const std::string sent = ReadFile(dir.path() / plate.substr(1));
    EXPECT_EQ(ReadFile(report["image"].get<std::string>()), sent) << plate;
    names.insert(report["image"].get<std::string>());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kSenders));
}

TEST(CliListen, NumberingContinuesAfterARestart) {
  TempDir dir;
  const fs::path out = dir.path() / "reports";
  WriteFile(dir.path() / "img", "image");
  {
    Listener first({}, out);
    ASSERT_EQ(Post(first, dir.path() / "img").exit_code, 0);
  }
  Listener second({}, out);
  ASSERT_EQ(Post(second, dir.path() / "img").exit_code, 0);
  const std::vector<std::string> lines = second.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["seq"], 2);
  EXPECT_NE(json::parse(lines[0])["image"], json::parse(lines[1])["image"]);
}

TEST(CliListen, AReportThatCannotBeStoredIsAnsweredFailure) {
  Listener listener;
  TempDir dir;
  WriteFile(dir.path() / "img", "image");
  fs::remove_all(listener.out());
  ChildResult posted = Post(listener, dir.path() / "img");
  EXPECT_EQ(posted.exit_code, 3) << Describe(posted);
  EXPECT_NE(listener.process().Stderr().find("FAILURE"), std::string::npos);
}

TEST(CliListen, ReportsAboveTheLimitAreRefusedAndInvalidFoldersFailAtStart) {
  Listener listener({"--max-msg-size", "1KiB"});
  TempDir dir;
  WriteFile(dir.path() / "img", SomeBytes(4096, 5));
  ChildResult posted = Post(listener, dir.path() / "img");
  EXPECT_EQ(posted.exit_code, 64 + 8) << Describe(posted);
  EXPECT_TRUE(listener.LogLines().empty());

  WriteFile(dir.path() / "file", "not a folder");
  ChildResult bad = RunCli({"listen", "--listen", "127.0.0.1:0", "--out",
                            (dir.path() / "file" / "sub").string()});
  EXPECT_EQ(bad.exit_code, 1) << Describe(bad);
}

// A kill in the middle of an append leaves part of a line; after the restart
// the next line starts on a line of its own, and numbers go on from the log
// (reports without images leave no file to count).
TEST(CliListen, ARestartCutsATornLineAndNumbersOnFromTheLog) {
  TempDir dir;
  const fs::path out = dir.path() / "reports";
  {
    Listener first({}, out);
    ASSERT_EQ(PostWithoutImage(first, "A1").exit_code, 0);
    ASSERT_EQ(PostWithoutImage(first, "A2").exit_code, 0);
  }
  const std::string fragment = "{\"seq\":3,\"received\":\"2026-12-20T23:41:40Z\",\"pe";
  {
    std::ofstream log(out / "reports.jsonl", std::ios::binary | std::ios::app);
    log << fragment;
  }
  Listener second({}, out);
  ChildResult posted = PostWithoutImage(second, "B1");
  ASSERT_EQ(posted.exit_code, 0) << Describe(posted);

  const std::vector<std::string> lines = second.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> plates;
  std::set<int> numbers;
  for (const std::string& line : lines) {
    const json report = json::parse(line, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << line;
    plates.push_back(report["plateinfos"][0]["plateno"]);
    numbers.insert(report["seq"].get<int>());
  }
  EXPECT_EQ(plates, (std::vector<std::string>{"A1", "A2", "B1"}));
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
  EXPECT_NE(second.process().Stderr().find("warning: cut an incomplete last line of " +
                                           std::to_string(fragment.size()) + " bytes"),
            std::string::npos)
      << second.process().Stderr();
}

TEST(CliListen, ReportsArePrivateAndAPlantedLinkStopsTheStart) {
  Listener listener;
  TempDir dir;
  WriteFile(dir.path() / "frame.jpg", "\xFF\xD8\xFF frame");
  ASSERT_EQ(Post(listener, dir.path() / "frame.jpg").exit_code, 0);
  EXPECT_EQ(ModeOf(listener.out()), 0700u);
  for (const fs::directory_entry& entry : fs::directory_iterator(listener.out())) {
    EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
  }

  const fs::path out = dir.path() / "planted";
  fs::create_directory(out);
  WriteFile(dir.path() / "elsewhere", "");
  fs::create_symlink(dir.path() / "elsewhere", out / "reports.jsonl");
  ChildProcess planted({TESSADON_CLI_PATH, "listen", "--listen", "127.0.0.1:0", "--store",
                        "jsonl", "--out", out.string()});
  ChildResult ended;
  ASSERT_TRUE(planted.Wait(std::chrono::seconds(30), &ended)) << "it started anyway";
  EXPECT_EQ(ended.exit_code, 1) << Describe(ended);
  EXPECT_NE(ended.err.find((out / "reports.jsonl").string() + " is a symbolic link"),
            std::string::npos)
      << ended.err;
}

TEST(CliListen, ASecondListenerOnTheSamePortIsRefused) {
  Listener first;
  ChildProcess second({TESSADON_CLI_PATH, "listen", "--listen", first.address(), "--out",
                       (first.out().parent_path() / "second").string()});
  ChildResult ended;
  ASSERT_TRUE(second.Wait(std::chrono::seconds(30), &ended)) << "it shares the port";
  EXPECT_EQ(ended.exit_code, 1) << Describe(ended);
  EXPECT_NE(ended.err.find("cannot listen on " + first.address() +
                           ": the address is already in use"),
            std::string::npos)
      << ended.err;
}

TEST(CliListen, ReportsBeyondThePlateAndImageLimitsAreAnsweredFailure) {
  Listener listener({"--max-plates", "2", "--max-images", "1"});
  TempDir dir;
  WriteFile(dir.path() / "img", "image");
  ChildResult posted = Post(listener, dir.path() / "img", {"--plate", "A", "--plate", "B"});
  EXPECT_EQ(posted.exit_code, 0) << Describe(posted);
  posted = Post(listener, dir.path() / "img", {"--plate", "A", "--plate", "B", "--plate", "C"});
  EXPECT_EQ(posted.exit_code, 3) << Describe(posted);
  EXPECT_NE(listener.process().Stderr().find(
                "refused, answered FAILURE: 3 plates, more than the 2 allowed (--max-plates)"),
            std::string::npos)
      << listener.process().Stderr();
  // The report's image and a plate's: two.
  const json two_images = {{"imagebuffer", "aW1n"},
                           {"plateinfos",
                            {{{"plateno", "A"}, {"platenobytes", ""}, {"platecolorname", "blue"},
                              {"xmin", 1}, {"ymin", 2}, {"xmax", 3}, {"ymax", 4},
                              {"confidence", 0.5}, {"imagebuffer", "/9j/AAEC"}}}}};
  posted = RunCli({"--target", listener.address(), "call", "post_plate_info", "-d",
                   two_images.dump()});
  EXPECT_EQ(posted.exit_code, 3) << Describe(posted);
  EXPECT_NE(listener.process().Stderr().find("2 images, more than the 1 allowed (--max-images)"),
            std::string::npos)
      << listener.process().Stderr();
  EXPECT_EQ(listener.LogLines().size(), 1u);
}

}  // namespace
}  // namespace tessadon_test

// tessadon listen: reports from the simulator and from the client, what is
// on disk once a report is acknowledged, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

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

}  // namespace
}  // namespace tessadon_test

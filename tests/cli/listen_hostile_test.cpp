// tessadon listen against senders that push it: a report far beyond any
// camera's, a large report beside a small one, a process that could be read
// from outside. Reports go out through the generated stubs, as built.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "camera_stub.h"
#include "cli_harness.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
namespace hisi = ::com::quorvel::tessadon::hisi;
using nlohmann::json;

// A plate with its required fields and nothing else: 33 bytes on the wire.
hisi::BasicPlateInfo* AddPlate(hisi::PlateInfoRequest* report, const std::string& number = "") {
  hisi::BasicPlateInfo* plate = report->add_plateinfos();
  plate->set_plateno(number);
  plate->set_platenobytes(number);
  plate->set_platecolorname("");
  plate->set_xmin(0);
  plate->set_ymin(0);
  plate->set_xmax(0);
  plate->set_ymax(0);
  plate->set_confidence(0);
  return plate;
}

std::uint64_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// Below the message size limit, one report can hold a quarter of a million
// plates, and 2 million under the default one.
TEST(ListenHostile, AReportOfCountlessTinyPlatesIsRefusedAtASmallMultipleOfItsSize) {
  Listener listener;
  auto stub = CameraStub(listener.address());
  hisi::PlateInfoRequest usual;
  usual.set_imagebuffer("\xFF\xD8\xFF usual");
  AddPlate(&usual, "AB-123");
  // What any report needs is in place before the peak is read.
  ASSERT_EQ(Post(stub.get(), usual), hisi::SUCCESS);
  const std::uint64_t before = PeakResidentBytes(listener.process().pid());

  constexpr std::size_t kReportBytes = 8 << 20;
  hisi::PlateInfoRequest flood;
  flood.set_imagebuffer("");
  for (std::size_t i = 0; i < kReportBytes / 33; ++i) AddPlate(&flood);
  const std::size_t sent = flood.ByteSizeLong();
  ASSERT_GT(sent, kReportBytes - 64);
  EXPECT_EQ(Post(stub.get(), flood), hisi::FAILURE);
  const std::uint64_t grown = PeakResidentBytes(listener.process().pid()) - before;
  // Decoding alone takes nine times the bytes of such plates (fourteen under
  // the sanitizers); the line, built as one document, took over seventy.
  EXPECT_LT(grown, 32 * sent) << "resident size grew by " << grown / 1024 << " KiB for "
                              << sent / 1024 << " KiB";
  EXPECT_NE(listener.process().Stderr().find(std::to_string(flood.plateinfos_size()) +
                                             " plates, more than the 1000 allowed"),
            std::string::npos)
      << listener.process().Stderr();
  EXPECT_EQ(listener.LogLines().size(), 1u);
  // And it still serves.
  EXPECT_EQ(Post(stub.get(), usual), hisi::SUCCESS);
}

// Storing thousands of images takes seconds; another camera's report of one
// plate must not wait for them.
TEST(ListenHostile, ConcurrentSmallReportIsNotHeldBackByALargeOneOfAnotherCamera) {
  constexpr int kImages = 3000;
  Listener listener({"--max-plates", std::to_string(kImages), "--max-images",
                     std::to_string(kImages + 1)});
  auto large_camera = CameraStub(listener.address());
  auto small_camera = CameraStub(listener.address());
  hisi::PlateInfoRequest large;
  large.set_imagebuffer("\xFF\xD8\xFF large");
  for (int i = 0; i < kImages; ++i) {
    AddPlate(&large, "LARGE")->set_imagebuffer("plate image " + std::to_string(i));
  }
  std::future<int> large_posted =
      std::async(std::launch::async, [&] { return Post(large_camera.get(), large); });
  // The large report is being stored once its first image is there.
  const fs::path first_image = listener.out() / "report-00000001.jpg";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(first_image) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fs::exists(first_image));

  hisi::PlateInfoRequest small;
  small.set_imagebuffer("\xFF\xD8\xFF small");
  AddPlate(&small, "SMALL")->set_imagebuffer("plate image");
  EXPECT_EQ(Post(small_camera.get(), small), hisi::SUCCESS);
  EXPECT_EQ(large_posted.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the small report was answered only after the large one";
  EXPECT_EQ(large_posted.get(), hisi::SUCCESS);

  // The log has them in the order they were answered, each with its number.
  const std::vector<std::string> lines = listener.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const json first = json::parse(lines[0]);
  const json second = json::parse(lines[1]);
  EXPECT_EQ(first["plateinfos"][0]["plateno"], "SMALL");
  EXPECT_EQ(first["seq"], 2);
  EXPECT_EQ(second["seq"], 1);
  ASSERT_EQ(second["plateinfos"].size(), static_cast<std::size_t>(kImages));
  const std::string last = second["plateinfos"][kImages - 1]["image"];
  EXPECT_EQ(ReadFile(last), "plate image " + std::to_string(kImages - 1));
}

// Cameras refused at once: each refusal is one whole line of stderr, never
// run together with another, cut from its prefix or split.
TEST(ListenHostile, ManyRefusalsAtOnceEachKeepAWholeLineOfStderr) {
  constexpr int kCameras = 16;
  constexpr int kPostsEach = 20;
  Listener listener({"--max-plates", "1"});
  hisi::PlateInfoRequest two;
  two.set_imagebuffer("\xFF\xD8\xFF two");
  AddPlate(&two, "AB-1");
  AddPlate(&two, "AB-2");
  std::atomic<int> refused{0};
  std::vector<std::thread> cameras;
  for (int c = 0; c < kCameras; ++c) {
    cameras.emplace_back([&] {
      auto stub = CameraStub(listener.address());
      for (int i = 0; i < kPostsEach; ++i) {
        if (Post(stub.get(), two) == hisi::FAILURE) ++refused;
      }
    });
  }
  for (std::thread& camera : cameras) camera.join();
  ASSERT_EQ(refused.load(), kCameras * kPostsEach);
  const ChildResult ended = listener.Stop();
  const std::regex whole(
      "tessadon: report from ipv4:127\\.0\\.0\\.1:[0-9]+ refused, answered FAILURE: 2 plates, "
      "more than the 1 allowed \\(--max-plates\\)");
  int refusals = 0;
  std::istringstream in(ended.err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("listening on ", 0) == 0 || line == "tessadon: stopping (signal 15)") continue;
    EXPECT_TRUE(std::regex_match(line, whole)) << "torn line: '" << line << "'";
    ++refusals;
  }
  EXPECT_EQ(refusals, kCameras * kPostsEach) << ended.err;
}

// True while the last line of `log` is still being written.
bool InTheMiddleOfALine(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0) ::pread(fd, &last, 1, st.st_size - 1);
  ::close(fd);
  return last != '\n';
}

// SIGKILL in the middle of a burst, at best while a line is half written:
// every report answered SUCCESS is in the log after the restart, on a line
// of its own that parses.
TEST(ListenHostile, KilledDuringABurstItKeepsEveryAcknowledgedReportReadable) {
  constexpr int kRounds = 5;
  constexpr int kSenders = 3;
  // Long lines (of long plate numbers) take long to write: the kill can
  // land inside one.
  constexpr int kPlates = 1000;
  TempDir dir;
  const fs::path out = dir.path() / "reports";
  std::mutex mutex;
  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    Listener listener({}, out);
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        auto stub = CameraStub(listener.address());
        for (int n = 0; n < 100; ++n) {
          const std::string tag = std::to_string(round) + "-" + std::to_string(s) + "-" +
                                  std::to_string(n) + std::string(300, '.');
          hisi::PlateInfoRequest report;
          report.set_imagebuffer("\xFF\xD8\xFF " + tag);
          for (int i = 0; i < kPlates; ++i) AddPlate(&report, tag);
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
          hisi::StatusResponse response;
          if (!stub->post_plate_info(&context, report, &response).ok()) return;  // killed
          if (response.status() == hisi::SUCCESS) {
            std::lock_guard<std::mutex> lock(mutex);
            acknowledged.insert(tag);
          }
          ++answered;
        }
      });
    }
    // After a few answers, kill as soon as a line is half written, or else
    // after a while.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      if (answered >= 2 && InTheMiddleOfALine(out / "reports.jsonl")) break;
      std::this_thread::yield();
    }
    listener.process().Signal(SIGKILL);
    for (std::thread& t : senders) t.join();
  }
  Listener last({}, out);
  auto stub = CameraStub(last.address());
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("\xFF\xD8\xFF last");
  AddPlate(&report, "last");
  ASSERT_EQ(Post(stub.get(), report), hisi::SUCCESS);
  acknowledged.insert("last");

  std::set<std::string> stored;
  for (const std::string& line : last.LogLines()) {
    const json entry = json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << "unreadable line: " << line.substr(0, 200);
    stored.insert(entry["plateinfos"][0]["plateno"].get<std::string>());
  }
  for (const std::string& tag : acknowledged) EXPECT_EQ(stored.count(tag), 1u) << tag;
}

// A process that is not dumpable leaves no core file, and its memory (a TLS
// key, a password, pictures of cars) cannot be read by another process of
// its user: its /proc entries belong to root. Seen from the tool started as
// "nobody": the listener, and a client waiting for a device that accepted
// the connection but never answers.
class NotDumpableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "needs root and setpriv to start the tool as another user";
    }
    std::vector<std::string> can_run = AsNobody({"/bin/test", "-x", TESSADON_CLI_PATH});
    if (RunChild(can_run).exit_code != 0) GTEST_SKIP() << "nobody cannot run " TESSADON_CLI_PATH;
    box_ = dir_.path() / "box";
    fs::create_directory(box_);
    fs::permissions(dir_.path(), fs::perms(0711));
    fs::permissions(box_, fs::perms(0777));
  }

  static std::vector<std::string> AsNobody(std::vector<std::string> command) {
    std::vector<std::string> argv = {kSetpriv, "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  static void ExpectNotDumpable(const ChildProcess& tool) {
    const std::string proc = "/proc/" + std::to_string(tool.pid());
    std::ifstream status(proc + "/status");
    std::string uid_line;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) uid_line = line;
    }
    ASSERT_NE(uid_line.find("65534"), std::string::npos) << uid_line;
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the tool's memory is open to its user";
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  TempDir dir_;
  fs::path box_;
};

TEST_F(NotDumpableTest, TheListener) {
  ChildProcess listener(AsNobody({TESSADON_CLI_PATH, "listen", "--listen", "127.0.0.1:0", "--out",
                                  (box_ / "reports").string(), "--ready-file",
                                  (box_ / "ready").string()}));
  ASSERT_NE(WaitForFile(box_ / "ready"), "") << listener.Stderr();
  ExpectNotDumpable(listener);
}

TEST_F(NotDumpableTest, TheClientWithAPasswordInItsEnvironment) {
  // A device that takes the connection into its backlog and says nothing.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ChildProcess client(AsNobody({TESSADON_CLI_PATH, "--target", target, "--timeout", "20",
                                "--user", "operator", "get_device_info"}),
                      {"TESSADON_PASSWORD=correct horse 7"});
  // Once it has connected, the client waits for the login's answer until
  // its deadline.
  pollfd ready{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1) << client.Stderr();
  const int connection = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  ASSERT_FALSE(client.Wait(std::chrono::milliseconds(0), nullptr)) << client.Stderr();
  ExpectNotDumpable(client);
  client.Signal(SIGKILL);
  ::close(connection);
  ::close(silent);
}

}  // namespace
}  // namespace tessadon_test

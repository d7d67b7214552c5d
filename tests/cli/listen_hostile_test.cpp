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

#include <grpcpp/generic/generic_stub.h>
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

// `tessadon listen` started as the test needs it: behind `prefix` (such as
// prlimit), with stdout to `stdout_path` when given, with `env`.
class RawListener {
 public:
  RawListener(std::vector<std::string> flags, std::vector<std::string> prefix = {},
              std::string stdout_path = "", std::vector<std::string> env = {}) {
    std::vector<std::string> argv = prefix;
    if (!stdout_path.empty()) {
      for (const char* a : {"/bin/sh", "-c", "exec \"$@\" >\"$0\""}) argv.push_back(a);
      argv.push_back(stdout_path);
    }
    for (const std::string& a :
         {std::string(TESSADON_CLI_PATH), std::string("listen"), std::string("--listen"),
          std::string("127.0.0.1:0"), std::string("--store"), std::string("jsonl"),
          std::string("--out"), (dir_.path() / "reports").string(), std::string("--ready-file"),
          (dir_.path() / "ready").string()})
      argv.push_back(a);
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_ = std::make_unique<ChildProcess>(argv, env);
    address_ = WaitForFile(dir_.path() / "ready", std::chrono::seconds(30));
  }
  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  ChildProcess& process() { return *process_; }
  fs::path out() const { return dir_.path() / "reports"; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

// A report of `plates` tiny plates, serialised without building it.
std::string TinyPlatesReport(std::size_t bytes) {
  hisi::PlateInfoRequest one;
  AddPlate(&one);
  one.set_imagebuffer("");
  const std::string plate = one.SerializeAsString().substr(2);  // the empty image's field
  std::string report = std::string("\x0a\x00", 2);
  report.reserve(bytes);
  while (report.size() + plate.size() <= bytes) report += plate;
  return report;
}

// Many senders of the largest tiny-plate reports at once, each on its own
// connection, while an honest camera posts a small report.
TEST(ListenHostile, ManyLargeReportsAtOnceStayWithinAFewHundredMiBAndAnHonestOneIsStored) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory swamps what is measured";
#endif
  constexpr std::size_t kReportBytes = 64u << 20;
  constexpr int kSenders = 32;
  // Freed memory goes back at once under AddressSanitizer too, so that the
  // peak tells what was held at the same time.
  const char* asan = std::getenv("ASAN_OPTIONS");
  RawListener listener({}, {}, "",
                       {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=4"});
  ASSERT_TRUE(listener.started()) << listener.process().Stderr();
  auto honest = CameraStub(listener.address());
  hisi::PlateInfoRequest usual;
  usual.set_imagebuffer("\xFF\xD8\xFF usual");
  AddPlate(&usual, "AB-123");
  ASSERT_EQ(Post(honest.get(), usual), hisi::SUCCESS);
  const std::uint64_t before = PeakResidentBytes(listener.process().pid());

  const std::string bytes = TinyPlatesReport(kReportBytes - 1024);
  grpc::Slice slice(bytes);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<grpc::ByteBuffer> responses(kSenders);
  std::vector<grpc::Status> statuses(kSenders);
  std::vector<std::unique_ptr<grpc::GenericClientAsyncResponseReader>> calls;
  for (int i = 0; i < kSenders; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxSendMessageSize(-1);
    stubs.push_back(std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        listener.address(), grpc::InsecureChannelCredentials(), args)));
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    calls.push_back(stubs[i]->PrepareUnaryCall(contexts[i].get(),
                                               hisi::DeviceCommunication::method_paths[0],
                                               request, &cq));
  }
  for (int i = 0; i < kSenders; ++i) {
    calls[i]->StartCall();
    calls[i]->Finish(&responses[i], &statuses[i], reinterpret_cast<void*>(std::intptr_t{i}));
  }
  // The honest report goes out while they are being read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hisi::PlateInfoRequest during;
  during.set_imagebuffer("\xFF\xD8\xFF during");
  AddPlate(&during, "DURING");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  hisi::StatusResponse answer;
  const grpc::Status honest_status = honest->post_plate_info(&context, during, &answer);
  for (int i = 0; i < kSenders; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  cq.Shutdown();
  const std::uint64_t grown_mib = (PeakResidentBytes(listener.process().pid()) - before) >> 20;
  RecordProperty("grown_mib", static_cast<int>(grown_mib));
  EXPECT_TRUE(honest_status.ok()) << honest_status.error_message();
  EXPECT_EQ(answer.status(), hisi::SUCCESS);
  // Each is refused: for its plates, or by the memory quota.
  int refused_for_plates = 0;
  for (int i = 0; i < kSenders; ++i) {
    const grpc::StatusCode code = statuses[i].error_code();
    EXPECT_TRUE(code == grpc::StatusCode::OK || code == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                code == grpc::StatusCode::UNAVAILABLE)
        << code << " " << statuses[i].error_message();
    hisi::StatusResponse response;
    std::vector<grpc::Slice> slices;
    if (code == grpc::StatusCode::OK && responses[i].Dump(&slices).ok() && slices.size() == 1 &&
        response.ParseFromArray(slices[0].begin(), static_cast<int>(slices[0].size()))) {
      EXPECT_EQ(response.status(), hisi::FAILURE);
      ++refused_for_plates;
    }
  }
  EXPECT_GT(refused_for_plates, 0);
  // Parsed, each would take 600 MiB; held at once, their bytes take 2 GiB;
  // with the quota alone the receiver grew 1.2 GiB, with the walk alone
  // 2 GiB. What is held stays within the quota (96 MiB) and the parse of
  // the honest ones: 400 to 550 MiB under AddressSanitizer, whose
  // quarantine keeps up to 256 MiB of freed memory.
  EXPECT_LT(grown_mib, 768u) << "grown by " << grown_mib << " MiB";
  const std::string err = listener.process().Stderr();
  EXPECT_NE(err.find(" plates, more than the 1000 allowed (--max-plates)"), std::string::npos)
      << err.substr(0, 2000);
  // The honest reports are stored, nothing of the others.
  std::istringstream log(ReadFile(listener.out() / "reports.jsonl"));
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 2);
}

// Plain TCP connections to `address` that send nothing; as many as the
// kernel completes.
std::vector<int> SilentConnections(const std::string& address, int count) {
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  return fds;
}

// How long until a report on a fresh connection is answered, each try with
// a deadline of a second, for 30 s at most; -1 when it never is.
double SecondsUntilServed(const std::string& address) {
  const auto start = std::chrono::steady_clock::now();
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("\xFF\xD8\xFF probe");
  AddPlate(&report, "PROBE");
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    auto stub = CameraStub(address);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    hisi::StatusResponse response;
    if (stub->post_plate_info(&context, report, &response).ok()) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  return -1;
}

// More silent connections than the process has descriptors: a camera is
// served within a few seconds while they stay open, and once they close.
TEST(ListenHostile, SilentConnectionsBeyondTheDescriptorsLockNoCameraOut) {
  RawListener listener({}, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(listener.started()) << listener.process().Stderr();
  std::vector<int> silent = SilentConnections(listener.address(), 320);
  EXPECT_GT(silent.size(), 256u);
  const double while_open = SecondsUntilServed(listener.address());
  RecordProperty("served_while_open_ms", static_cast<int>(while_open * 1000));
  for (int fd : silent) ::close(fd);
  const double after_close = SecondsUntilServed(listener.address());
  RecordProperty("served_after_close_ms", static_cast<int>(after_close * 1000));
  EXPECT_GE(while_open, 0) << "not served while they were open\n" << listener.process().Stderr();
  EXPECT_LT(while_open, 5) << listener.process().Stderr();
  EXPECT_GE(after_close, 0) << "not served after they closed\n" << listener.process().Stderr();
  EXPECT_LT(after_close, 5) << listener.process().Stderr();
}

// A stdout nobody reads (a pipe whose reader sleeps) holds far fewer lines
// than are posted: every report is answered SUCCESS all the same, the lines
// past the queue are dropped with a warning, and the listener stops.
TEST(ListenHostile, AStdoutNobodyReadsDelaysNoAnswer) {
  TempDir dir;
  const fs::path fifo = dir.path() / "stdout";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading, never read.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RawListener listener({}, {}, fifo.string());
  ASSERT_TRUE(listener.started()) << listener.process().Stderr();
  auto stub = CameraStub(listener.address());
  // Lines of about 200 KiB: the pipe holds none of them whole, the queue
  // (16 MiB) some eighty.
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("\xFF\xD8\xFF unread");
  for (int i = 0; i < 100; ++i) AddPlate(&report, std::string(1000, 'U'));
  constexpr int kPosts = 120;
  int succeeded = 0;
  for (int i = 0; i < kPosts; ++i) {
    report.mutable_plateinfos(0)->set_plateno(std::to_string(i) + std::string(1000, 'U'));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    hisi::StatusResponse response;
    const grpc::Status status = stub->post_plate_info(&context, report, &response);
    ASSERT_TRUE(status.ok()) << "post " << i << ": " << status.error_message();
    if (response.status() == hisi::SUCCESS) ++succeeded;
  }
  EXPECT_EQ(succeeded, kPosts);
  EXPECT_NE(listener.process().Stderr().find("report lines are dropped"), std::string::npos)
      << listener.process().Stderr();
  ASSERT_TRUE(listener.process().Signal(SIGTERM));
  ChildResult ended;
  ASSERT_TRUE(listener.process().Wait(std::chrono::seconds(20), &ended));
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  ::close(reader);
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

// The fleet's figures, run where the cameras of `scripts/fleet up` are
// reachable (`scripts/fleet exec`):
//
// - `tessadon --targets --parallel P get_device_info` over the whole fleet,
//   one process run per repetition, against its floor: the same calls made
//   by a bare grpc::GenericStub loop in this process, one channel per camera
//   (connect and one call), on P threads;
// - a rolling `tessadon --targets --credentials --parallel P upgrade` of a
//   16 MiB file to the first 50 cameras, against as many single
//   `tessadon upgrade` runs of the same file one after the other.
//
//   fleet_bench --tool PATH --fleet DIR --work DIR [Google Benchmark flags]
//
// DIR/targets and DIR/password come from `scripts/fleet up`; the work folder
// receives the firmware file, the credentials file (mode 0600) and the logs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/flags.h"
#include "common/sample_messages.h"
#include "rpc/generic_call.h"
#include "upgrade/child.h"

namespace tessadon_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFirmwareBytes = 16 << 20;
constexpr const char* kDeviceInfoPath =
    "/com.quorvel.tessadon.hisi.DeviceManagment/get_device_info";

struct Camera {
  std::string address;
  std::string name;
};

struct Setup {
  std::string tool;
  fs::path fleet;
  fs::path work;
  std::vector<Camera> cameras;
  size_t upgrade_cameras = 50;
  fs::path upgrade_targets;
  fs::path credentials;
  fs::path firmware;
  std::string log;
};

Setup g;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One run of the tool, timed from spawn to exit; false with the state
// skipped when it fails.
bool RunTool(benchmark::State& state, const std::vector<std::string>& args, double* seconds) {
  std::vector<std::string> argv = {g.tool};
  argv.insert(argv.end(), args.begin(), args.end());
  const Clock::time_point start = Clock::now();
  const pid_t pid = Spawn(argv, g.log);
  const int code = pid < 0 ? -1 : WaitExit(pid);
  *seconds = Seconds(start);
  if (code == 0) return true;
  state.SkipWithError(("tessadon " + args.back() + " failed (exit " + std::to_string(code) +
                       "); see " + g.log).c_str());
  return false;
}

void FleetInfoTool(benchmark::State& state) {
  const std::string parallel = std::to_string(state.range(0));
  for (auto _ : state) {
    double seconds = 0;
    if (!RunTool(state, {"--targets", (g.fleet / "targets").string(), "--parallel", parallel,
                         "get_device_info"},
                 &seconds)) {
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.cameras.size()));
}

// A channel of its own per camera, connected by its first call, as a new
// process would.
bool DeviceInfoCall(const Camera& camera, const grpc::ByteBuffer& request) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  grpc::GenericStub stub(
      grpc::CreateCustomChannel(camera.address, grpc::InsecureChannelCredentials(), arguments));
  grpc::ByteBuffer reply;
  // The tool's default deadline per call.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  if (!GenericBlockingCall(stub, kDeviceInfoPath, request, &reply, deadline).ok()) return false;
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!reply.Dump(&slices).ok()) return false;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  hisi::DeviceInfoResponse info;
  return info.ParseFromString(bytes) && info.status() == hisi::SUCCESS &&
         info.devicename() == camera.name;
}

void FleetInfoGeneric(benchmark::State& state) {
  const size_t threads = std::min(static_cast<size_t>(state.range(0)), g.cameras.size());
  const grpc::ByteBuffer request = ToByteBuffer(hisi::EmptyMessage().SerializeAsString());
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> callers;
    for (size_t t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        for (size_t i = next++; i < g.cameras.size(); i = next++) {
          if (!DeviceInfoCall(g.cameras[i], request)) ++failed;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    state.SetIterationTime(Seconds(start));
    if (failed > 0) {
      state.SkipWithError((std::to_string(failed.load()) + " get_device_info calls failed").c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.cameras.size()));
}

void SetUpgradeRates(benchmark::State& state) {
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * g.upgrade_cameras * kFirmwareBytes));
}

void FleetUpgradeTool(benchmark::State& state) {
  const std::string parallel = std::to_string(state.range(0));
  for (auto _ : state) {
    double seconds = 0;
    if (!RunTool(state, {"--targets", g.upgrade_targets.string(), "--credentials",
                         g.credentials.string(), "--parallel", parallel, "upgrade",
                         g.firmware.string()},
                 &seconds)) {
      break;
    }
    state.SetIterationTime(seconds);
  }
  SetUpgradeRates(state);
}

// The sum of the single runs' own times, so that nothing between them counts.
void SingleUpgrades(benchmark::State& state) {
  const std::string password = (g.fleet / "password").string();
  for (auto _ : state) {
    double total = 0;
    bool ok = true;
    for (size_t i = 0; ok && i < g.upgrade_cameras; ++i) {
      double seconds = 0;
      ok = RunTool(state, {"--target", g.cameras[i].address, "--user", "admin",
                           "--password-file", password, "upgrade", g.firmware.string()},
                   &seconds);
      total += seconds;
    }
    if (!ok) break;
    state.SetIterationTime(total);
  }
  SetUpgradeRates(state);
}

bool WritePrivateFile(const fs::path& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return close(fd) == 0 && written == content.size();
}

bool Prepare(std::string* error) {
  std::ifstream targets(g.fleet / "targets");
  Camera camera;
  while (targets >> camera.address >> camera.name) g.cameras.push_back(camera);
  if (g.cameras.empty()) {
    *error = "no cameras in " + (g.fleet / "targets").string();
    return false;
  }
  std::ifstream password_file(g.fleet / "password");
  std::string password;
  if (!std::getline(password_file, password) || password.empty()) {
    *error = "no password in " + (g.fleet / "password").string();
    return false;
  }
  g.upgrade_cameras = std::min(g.upgrade_cameras, g.cameras.size());
  std::error_code ignored;
  fs::remove_all(g.work, ignored);
  fs::create_directories(g.work);
  g.log = (g.work / "tessadon.log").string();
  g.firmware = g.work / "firmware.bin";
  g.credentials = g.work / "credentials";
  g.upgrade_targets = g.work / "upgrade.targets";
  std::string subset;
  for (size_t i = 0; i < g.upgrade_cameras; ++i) {
    subset += g.cameras[i].address + " " + g.cameras[i].name + "\n";
  }
  if (!WritePrivateFile(g.firmware, RandomBytes(kFirmwareBytes, 11)) ||
      !WritePrivateFile(g.upgrade_targets, subset) ||
      !WritePrivateFile(g.credentials, "default admin " + password + "\n")) {
    *error = "cannot write the files of " + g.work.string();
    return false;
  }
  return true;
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  g.tool = TakeFlag(&argc, argv, "--tool");
  g.fleet = TakeFlag(&argc, argv, "--fleet");
  g.work = TakeFlag(&argc, argv, "--work");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g.tool.empty() || g.fleet.empty() || g.work.empty()) {
    std::cerr << "fleet_bench: --tool PATH, --fleet DIR and --work DIR are required\n";
    return 2;
  }
  std::string error;
  if (!Prepare(&error)) {
    std::cerr << "fleet_bench: " << error << "\n";
    return 1;
  }
  // One run over the whole fleet per repetition: the count stays bounded
  // whatever --benchmark_min_time says.
  const auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (int parallel : {1, 16, 64}) {
    once(benchmark::RegisterBenchmark("fleet/info/tool", FleetInfoTool)
             ->ArgName("parallel")->Arg(parallel));
    once(benchmark::RegisterBenchmark("fleet/info/generic", FleetInfoGeneric)
             ->ArgName("parallel")->Arg(parallel));
  }
  for (int parallel : {1, 8}) {
    once(benchmark::RegisterBenchmark("fleet/upgrade/tool", FleetUpgradeTool)
             ->ArgName("parallel")->Arg(parallel));
  }
  once(benchmark::RegisterBenchmark("fleet/upgrade/single_runs", SingleUpgrades));
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  fs::remove(g.credentials, ignored);
  fs::remove(g.firmware, ignored);
  benchmark::Shutdown();
  return 0;
}

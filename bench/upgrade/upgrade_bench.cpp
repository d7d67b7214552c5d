// A 64 MiB upgrade in 1 MiB chunks through `tessadon upgrade` against
// `tessadon-sim serve` (each chunk hashed and made durable before it is
// acknowledged), beside the two parts of its floor, measured on the same
// bytes in the same run: the durable write alone (each chunk written and
// fdatasync'ed before the next, as the device does, in the same folder) and
// the transfer alone (a new connection, a login, and 64 plain gRPC calls of
// 1 MiB to the same simulator, which refuses each unstored: write_iic_user_data
// with more bytes than its I2C memory holds). SHA-256 of the file alone is
// reported beside them.
//
// With --memory-work, the same upgrade against a second simulator whose
// state is in memory shows what the transfer, the hashing and the tools cost
// without the disk.
//
//   upgrade_bench --tool PATH --sim PATH --work DIR [--memory-work TMPFS_DIR]
//                 [Google Benchmark flags]
//
// DIR must be on the disk under test (not tmpfs); it receives the file, the
// simulator's state and the logs of both tools.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "common/flags.h"
#include "common/sample_messages.h"
#include "rpc/endpoints.h"
#include "rpc/generic_call.h"
#include "upgrade/child.h"

namespace tessadon_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 64 << 20;
constexpr size_t kChunkBytes = 1 << 20;

struct Simulator {
  std::string target;  // HOST:PORT
  pid_t pid = -1;
};

struct Setup {
  std::string tool;
  std::string sim;
  fs::path work;
  fs::path memory_work;
  fs::path file;
  std::string content;
  Simulator on_disk;
  Simulator in_memory;
};

Setup g;

void SetRates(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void Sha256Alone(benchmark::State& state) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(g.content.data(), g.content.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  SetRates(state);
}

bool WriteAt(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

void DurableWriteAlone(benchmark::State& state) {
  const fs::path path = g.work / "durable-write.bin";
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t offset = 0; ok && offset < g.content.size(); offset += kChunkBytes) {
      ok = WriteAt(fd, g.content.data() + offset, kChunkBytes, static_cast<off_t>(offset)) &&
           fdatasync(fd) == 0;
    }
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("durable write failed");
      break;
    }
  }
  fs::remove(path);
  SetRates(state);
}

// Not OK also when the reply is not a StatusResponse with `expected`.
grpc::Status RawCall(grpc::Channel* channel, const char* path, const grpc::ByteBuffer& request,
                     hisi::Status expected) {
  const grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext context;
  grpc::ByteBuffer reply;
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, method, &context, request, &reply);
  hisi::StatusResponse answer;
  if (status.ok() &&
      (!grpc::SerializationTraits<hisi::StatusResponse>::Deserialize(&reply, &answer).ok() ||
       answer.status() != expected)) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(path) + " answered otherwise");
  }
  return status;
}

std::string ReadPassword() {
  std::ifstream in(g.work / "password");
  std::string password;
  std::getline(in, password);
  return password;
}

// A connection of its own each time: the simulator keeps sessions by
// connection, and the tool connects and logs in anew too.
void StockTransfer(benchmark::State& state) {
  hisi::UserMessage user;
  user.set_username("bench");
  user.set_password(ReadPassword());
  const grpc::ByteBuffer login = ToByteBuffer(user.SerializeAsString());
  hisi::RawData chunk;
  chunk.set_data(g.content.substr(0, kChunkBytes));
  const grpc::ByteBuffer data = ToByteBuffer(chunk.SerializeAsString());
  const IntegerArgs own_connection = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
  for (auto _ : state) {
    std::string error;
    const auto channel = ConnectedChannel(g.on_disk.target, own_connection, &error);
    grpc::Status status = channel == nullptr
                              ? grpc::Status(grpc::StatusCode::UNAVAILABLE, error)
                              : RawCall(channel.get(), "/com.quorvel.tessadon.hisi.DeviceManagment/login", login,
                                        hisi::SUCCESS);
    for (size_t sent = 0; status.ok() && sent < kFileBytes; sent += kChunkBytes) {
      status = RawCall(channel.get(), "/com.quorvel.tessadon.hisi.DeviceManagment/write_iic_user_data",
                       data, hisi::FAILURE);
    }
    if (!status.ok()) {
      state.SkipWithError(("stock transfer failed: " + status.error_message()).c_str());
      break;
    }
  }
  SetRates(state);
}

void ToolUpgrade(benchmark::State& state, const Simulator& device) {
  const std::string log = (g.work / "tessadon.log").string();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const pid_t pid =
        Spawn({g.tool, "--target", device.target, "--user", "bench", "--password-file",
               (g.work / "password").string(), "upgrade", g.file.string(), "--chunk-size", "1MiB"},
              log);
    const int code = pid < 0 ? -1 : WaitExit(pid);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (code != 0) {
      state.SkipWithError(("tessadon upgrade failed (exit " + std::to_string(code) +
                           "); see " + log).c_str());
      break;
    }
  }
  SetRates(state);
}

std::string WaitForReady(const fs::path& path, pid_t server) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(path);
    std::string address;
    if (in >> address) return address;
    if (waitpid(server, nullptr, WNOHANG) == server) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Makes a state folder under `root` and serves it.
bool StartSimulator(const fs::path& root, Simulator* device, std::string* error) {
  const std::string state_dir = (root / "state").string();
  const std::string password = (g.work / "password").string();
  const std::string log = (g.work / "tessadon-sim.log").string();
  const pid_t init =
      Spawn({g.sim, "init", "--state", state_dir, "--user", "bench", "--password-file", password},
            log);
  if (init < 0 || WaitExit(init) != 0) {
    *error = "tessadon-sim init failed; see " + log;
    return false;
  }
  const fs::path ready = root / "ready";
  device->pid = Spawn({g.sim, "serve", "--state", state_dir, "--listen", "127.0.0.1:0",
                       "--ready-file", ready.string(), "--storage-bytes",
                       std::to_string(1u << 30), "--log-level", "warn"},
                      log);
  device->target = device->pid < 0 ? "" : WaitForReady(ready, device->pid);
  if (device->target.empty()) {
    *error = "tessadon-sim serve did not start; see " + log;
    return false;
  }
  return true;
}

bool Prepare(std::string* error) {
  std::error_code ignored;
  fs::remove_all(g.work, ignored);
  fs::create_directories(g.work);
  g.content = RandomBytes(kFileBytes, 7);
  g.file = g.work / "upgrade.bin";
  {
    std::ofstream out(g.file, std::ios::binary);
    out.write(g.content.data(), static_cast<std::streamsize>(g.content.size()));
    if (!out.flush()) {
      *error = "cannot write " + g.file.string();
      return false;
    }
  }
  const fs::path password = g.work / "password";
  {
    const int fd = open(password.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string text = "bench-" + std::to_string(getpid()) + "\n";
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) ==
                                        static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written) {
      *error = "cannot write " + password.string();
      return false;
    }
  }
  if (!StartSimulator(g.work, &g.on_disk, error)) return false;
  if (g.memory_work.empty()) return true;
  fs::remove_all(g.memory_work, ignored);
  fs::create_directories(g.memory_work);
  return StartSimulator(g.memory_work, &g.in_memory, error);
}

void Stop(Simulator* device) {
  if (device->pid <= 0) return;
  kill(device->pid, SIGTERM);
  WaitExit(device->pid);
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  g.tool = TakeFlag(&argc, argv, "--tool");
  g.sim = TakeFlag(&argc, argv, "--sim");
  g.work = TakeFlag(&argc, argv, "--work");
  g.memory_work = TakeFlag(&argc, argv, "--memory-work");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g.tool.empty() || g.sim.empty() || g.work.empty()) {
    std::cerr << "upgrade_bench: --tool PATH, --sim PATH and --work DIR are required\n";
    return 2;
  }
  std::string error;
  const bool prepared = Prepare(&error);
  int code = 0;
  if (prepared) {
    benchmark::RegisterBenchmark("upgrade/tool",
                                 [](benchmark::State& s) { ToolUpgrade(s, g.on_disk); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (g.in_memory.pid > 0) {
      benchmark::RegisterBenchmark("upgrade/tool_state_in_memory",
                                   [](benchmark::State& s) { ToolUpgrade(s, g.in_memory); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("upgrade/stock_transfer", StockTransfer)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("upgrade/sha256", Sha256Alone)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("upgrade/durable_write", DurableWriteAlone)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::cerr << "upgrade_bench: " << error << "\n";
    code = 1;
  }
  Stop(&g.on_disk);
  Stop(&g.in_memory);
  std::error_code ignored;
  if (!g.memory_work.empty()) fs::remove_all(g.memory_work, ignored);
  benchmark::Shutdown();
  return code;
}

// The simulator's handlers in process, on a fresh state folder per input.
//
// An input is a series of calls, each one byte for the method (taken modulo
// the method count), two bytes of little-endian length and that many request
// bytes; a short last call takes what is left. The caller is logged in
// first. Whatever the calls, nothing may crash, nothing may appear outside
// the state folder, and the folder must load again afterwards.
#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "common/auth/credentials.h"
#include "sim/device/device.h"
#include "sim/state/state_report.h"
#include "sim/state/state_store.h"

namespace {

namespace fs = std::filesystem;
namespace sim = ::tessadon::sim;
namespace tools = ::tessadon::tools;

const sim::Caller kCaller{"ipv4:127.0.0.1:40000", 1};
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "s3cret";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sim dispatch: %s\n", what.c_str());
  std::abort();
}

void Quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// <root>/outer/jail/state: the two levels around the state folder must hold
// nothing but the way down, so an escape by "../" shows.
struct Folders {
  fs::path root, outer, jail, state;
};

const Folders& TheFolders() {
  static const Folders folders = [] {
    const char* shm = "/dev/shm";
    std::string base = (access(shm, W_OK) == 0 ? std::string(shm) : std::string("/tmp")) +
                       "/tessadon-fuzz-sim-XXXXXX";
    if (mkdtemp(base.data()) == nullptr) Fail("cannot make a scratch folder");
    Folders f;
    f.root = base;
    f.outer = f.root / "outer";
    f.jail = f.outer / "jail";
    f.state = f.jail / "state";
    return f;
  }();
  return folders;
}

void ExpectOnly(const fs::path& dir, const std::string& name) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != name)
      Fail("written outside the state folder: " + entry.path().string());
  }
}

tools::Credentials TheCredentials() {
  static const tools::Credentials credentials = [] {
    tools::Credentials c;
    std::string error;
    if (!tools::MakeCredentials(kUser, kPassword, 1, &c, &error)) Fail(error);
    return c;
  }();
  return credentials;
}

std::unique_ptr<sim::Device> OpenDevice(const fs::path& state) {
  sim::DeviceOptions options;
  options.state_dir = state;
  options.storage_bytes = 1 << 20;
  // Snapshots encode a frame; a small one keeps the inputs fast.
  options.frame_width = 64;
  options.frame_height = 48;
  std::string error;
  std::unique_ptr<sim::Device> device = sim::Device::Open(options, &error);
  if (!device) Fail("the state folder does not load: " + error);
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(&Quiet);
  spdlog::set_level(spdlog::level::off);
  TheFolders();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(TheFolders().root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Folders& f = TheFolders();
  std::error_code ec;
  fs::remove_all(f.outer, ec);
  fs::create_directories(f.state, ec);
  fs::permissions(f.state, fs::perms::owner_all, ec);
  std::string error;
  {
    auto store = sim::StateStore::Open(f.state, sim::StateStore::Access::kOwn, {}, &error);
    if (store == nullptr || !store->SaveCredentials(TheCredentials(), &error)) Fail(error);
  }

  {
    std::unique_ptr<sim::Device> device = OpenDevice(f.state);
    std::string login, response;
    {
      sim::pb::UserMessage user;
      user.set_username(kUser);
      user.set_password(kPassword);
      login = user.SerializeAsString();
    }
    if (!device->Dispatch(sim::MethodIndex("login"), kCaller, login, &response).ok())
      Fail("the harness cannot log in");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
      const int method = static_cast<uint8_t>(input[0]) % sim::kMethodCount;
      size_t length = input.size() >= 3
                          ? static_cast<uint8_t>(input[1]) |
                                static_cast<size_t>(static_cast<uint8_t>(input[2])) << 8
                          : 0;
      input.remove_prefix(input.size() >= 3 ? 3 : input.size());
      if (length > input.size()) length = input.size();
      response.clear();
      device->Dispatch(method, kCaller, input.substr(0, length), &response);
      input.remove_prefix(length);
    }
  }

  ExpectOnly(f.root, "outer");
  ExpectOnly(f.outer, "jail");
  ExpectOnly(f.jail, "state");
  OpenDevice(f.state);
  nlohmann::json report;
  if (!sim::ReportState(f.state, &report, &error)) Fail("the state does not report: " + error);
  return 0;
}

/*
 * Runs the simulator, the listener and the client as real child processes for the tests. Both
 * servers are asked for port 0 and report through a ready file; their constructors wait for it, so
 * target and address can be used as soon as the object exists. Each object keeps its files in its
 * own temporary directory. Client calls go from RunCliOn, which adds the credentials, through
 * RunCli to RunChild.
 */
#include "cli_harness.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessadon_test {

namespace fs = std::filesystem;

namespace {

// The tests choose the target and where the password comes from. Done once
// before main: children copy the environment from several threads.
[[maybe_unused]] const bool kEnvironmentCleared = [] {
  ::unsetenv("TESSADON_PASSWORD");
  ::unsetenv("TESSADON_TARGET");
  // The value has no use of its own; it lets the clearing run as the initializer of a
  // namespace-scope constant.
  return true;
}();

}  // namespace

SimDevice::SimDevice(std::vector<std::string> serve_flags) {
  state_ = dir_.path() / "state";
  password_file_ = dir_.path() / "password";
  WriteFile(password_file_, std::string(kPassword) + "\n");
  // The state and its user have to exist before serve is started on the same directory.
  ChildResult init = RunChild({TESSADON_SIM_PATH, "init", "--state", state_.string(), "--user",
                               kUser, "--password-file", password_file_.string(),
                               "--iterations", "1000"});
  if (init.exit_code != 0) throw std::runtime_error("sim init failed: " + Describe(init));
  const fs::path ready = dir_.path() / "ready";
  std::vector<std::string> argv = {TESSADON_SIM_PATH, "serve", "--state", state_.string(),
                                   "--listen", "127.0.0.1:0", "--ready-file", ready.string(),
                                   "--log-level", "warn"};
  argv.insert(argv.end(), serve_flags.begin(), serve_flags.end());
  process_ = std::make_unique<ChildProcess>(argv);
  target_ = WaitForFile(ready, std::chrono::seconds(30));
  if (target_.empty()) {
    ChildResult gone;
    // Gives a process that is already exiting a moment to end before its stderr goes into the
    // message.
    process_->Wait(std::chrono::milliseconds(100), &gone);
    throw std::runtime_error("the simulator did not start: " + process_->Stderr());
  }
}

// Does not run when the constructor throws; cleaning up is then left to the members' own
// destructors.
SimDevice::~SimDevice() { Stop(); }

// Returns the exit code, or -1 when the process has not ended within 20 seconds of SIGTERM.
int SimDevice::Stop() {
  ChildResult result;
  process_->Signal(SIGTERM);
  if (!process_->Wait(std::chrono::seconds(20), &result)) return -1;
  return result.exit_code;
}

Listener::Listener(std::vector<std::string> flags, fs::path out) {
  // A folder passed in is not part of this object's temporary directory, so its reports can
  // outlast the listener.
  out_ = out.empty() ? dir_.path() / "reports" : out;
  const fs::path ready = dir_.path() / "ready";
  std::vector<std::string> argv = {TESSADON_CLI_PATH, "listen", "--listen", "127.0.0.1:0",
                                   "--out", out_.string(), "--ready-file", ready.string()};
  // These tests read reports.jsonl: the folder store unless told otherwise.
  if (std::find(flags.begin(), flags.end(), "--store") == flags.end()) {
    argv.insert(argv.end(), {"--store", "jsonl"});
  }
  argv.insert(argv.end(), flags.begin(), flags.end());
  process_ = std::make_unique<ChildProcess>(argv);
  address_ = WaitForFile(ready, std::chrono::seconds(30));
  if (address_.empty()) {
    throw std::runtime_error("the listener did not start: " + process_->Stderr());
  }
}

std::vector<std::string> Listener::LogLines() const {
  // Reads the whole file again on each call, so the result is a snapshot of a log that may still
  // be growing.
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(out_ / "reports.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ChildResult Listener::Stop() {
  ChildResult result;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(20), &result);
  return result;
}

// Succeeds with count or more lines. The log is looked at before the clock, so a count already
// reached returns at once, and the steady clock keeps the 30 second limit independent of changes
// to the system time.
bool Listener::WaitForReports(std::size_t count) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (LogLines().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A separate process reads the state directory, which works while the device is serving. A failure
// throws, so callers never parse an error text as status.
std::string SimStatus(const SimDevice& device) {
  ChildResult status = RunChild({TESSADON_SIM_PATH, "status", "--state", device.state().string()});
  if (status.exit_code != 0) throw std::runtime_error("sim status failed: " + Describe(status));
  return status.out;
}

ChildResult RunCli(std::vector<std::string> args, std::vector<std::string> env,
                   std::string stdin_data) {
  args.insert(args.begin(), TESSADON_CLI_PATH);
  return RunChild(args, env, stdin_data);
}

ChildResult RunCliOn(const SimDevice& device, std::vector<std::string> args,
                     std::vector<std::string> env) {
  // Global options come before the caller's arguments, so args may begin with a further global
  // option such as --json, followed by the command.
  std::vector<std::string> full = {"--target", device.target(), "--user", kUser,
                                   "--password-file", device.password_file().string()};
  full.insert(full.end(), args.begin(), args.end());
  return RunCli(full, env);
}

void WriteFile(const fs::path& path, const std::string& data) {
  // Binary mode keeps newlines and zero bytes as given, which keys and images depend on.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) { return ReadWholeFile(path); }

std::string SomeBytes(std::size_t size, unsigned seed) {
  // The standard fixes the sequence of mt19937, so a seed means the same bytes on every platform;
  // the cast keeps the low eight bits of each number.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Puts the signal next to the exit code, so a failed check tells a crash from an ordinary error.
std::string Describe(const ChildResult& result) {
  return "exit " + std::to_string(result.exit_code) + " signal " +
         std::to_string(result.term_signal) + "\nstdout: " + result.out +
         "\nstderr: " + result.err;
}

}  // namespace tessadon_test

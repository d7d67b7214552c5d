// tessadon-sim serving on a free loopback port as a child process, for tests
// and programs that drive it from outside; and the init and status commands
// on its state folder.
#ifndef TESSADON_TESTS_SUPPORT_SIMULATOR_PROCESS_H_
#define TESSADON_TESTS_SUPPORT_SIMULATOR_PROCESS_H_

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace tessadon_test {

constexpr char kSimUser[] = "operator";
constexpr char kSimPassword[] = "correct horse 7";

// `tessadon-sim init` of `state` for kSimUser/kSimPassword. Logins hash the
// password; few iterations keep many logins cheap.
inline ChildResult InitSimulatorState(const std::string& sim_path,
                                      const std::filesystem::path& state,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {sim_path, "init",    "--state",          state.string(),
                                   "--user", kSimUser, "--password-stdin", "--iterations",
                                   "1000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunChild(argv, {}, std::string(kSimPassword) + "\n");
}

// The whole stored state as JSON text (`tessadon-sim status`), "" on failure.
inline std::string SimulatorStatus(const std::string& sim_path,
                                   const std::filesystem::path& state) {
  ChildResult status = RunChild({sim_path, "status", "--state", state.string()});
  return status.exit_code == 0 ? status.out : std::string();
}

class SimulatorProcess {
 public:
  // Starts `serve` on 127.0.0.1:0 over `state` with `flags`. started() is
  // false when the simulator ended, or announced no address within a minute
  // (sanitizer builds start slowly on two cores); Log() then says why.
  SimulatorProcess(const std::string& sim_path, const std::filesystem::path& state,
                   const std::vector<std::string>& flags = {})
      : SimulatorProcess(sim_path, state, "127.0.0.1:0", flags) {}

  // The same on `listen` (an address, or unix:PATH), run through `wrapper`
  // (prlimit, setpriv: the program and its arguments before the simulator's
  // own) with `extra_env` ("NAME=VALUE") added to its environment.
  SimulatorProcess(const std::string& sim_path, const std::filesystem::path& state,
                   const std::string& listen, const std::vector<std::string>& flags,
                   std::vector<std::string> wrapper = {},
                   std::vector<std::string> extra_env = {}) {
    const std::filesystem::path ready = run_dir_.path() / "ready";
    std::vector<std::string> argv = std::move(wrapper);
    for (const std::string& arg : {sim_path, std::string("serve"), std::string("--state"),
                                   state.string(), std::string("--listen"), listen,
                                   std::string("--ready-file"), ready.string()})
      argv.push_back(arg);
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<ChildProcess>(argv, std::move(extra_env));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      address_ = WaitForFile(ready, std::chrono::milliseconds(50));
      if (!address_.empty()) break;
      if (child_->Wait(std::chrono::milliseconds(0), nullptr)) break;
    }
  }

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  pid_t pid() const { return child_->pid(); }
  ChildProcess& process() { return *child_; }
  // What it wrote on stderr so far (its log).
  std::string Log() const { return child_->Stderr(); }

  // How often `text` stands in the log so far.
  std::size_t CountInLog(const std::string& text) const {
    const std::string log = Log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++count;
    return count;
  }

  // Waits until `text` stands in the log `count` times: the simulator logs
  // "METHOD peer=... arrived" when a call with an injected delay starts it.
  bool WaitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds within = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (CountInLog(text) < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A line of /proc/PID/status ("VmHWM:", "VmRSS:") in KiB; -1 when it
  // cannot be read.
  long StatusKib(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
  }
  // The peak resident size so far (VmHWM), in KiB; -1 when it cannot be read.
  long PeakMemoryKib() const { return StatusKib("VmHWM:"); }

  // SIGTERM and wait: the exit code, -1 when it was ended by a signal or is
  // still running after a minute. `result`, when given, tells the rest.
  int Stop(ChildResult* result = nullptr) {
    ChildResult ended;
    child_->Signal(SIGTERM);
    const bool done = child_->Wait(std::chrono::seconds(60), &ended);
    if (!done) ended.err = Log();
    if (result != nullptr) *result = ended;
    return done ? ended.exit_code : -1;
  }

 private:
  TempDir run_dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
};

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SUPPORT_SIMULATOR_PROCESS_H_

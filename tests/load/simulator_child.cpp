/*
 * Runs tessadon-sim as a child process on a state folder and hands out its address. Start creates
 * the user if needed, launches `serve` and waits for the ready file, whose content becomes the
 * address. Afterwards Stop or Kill ends the child; SimulatorStatus is a separate run of the
 * program on the same folder.
 */
#include "simulator_child.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace tessadon_test {

namespace fs = std::filesystem;

namespace {

// Logins hash the password; few iterations keep many logins cheap.
constexpr char kIterations[] = "1000";

}  // namespace

std::unique_ptr<SimulatorChild> SimulatorChild::Start(const std::string& sim_path,
                                                      const fs::path& state_dir,
                                                      const std::vector<std::string>& serve_flags,
                                                      std::string* error) {
  std::error_code ec;
  // The credentials file marks a folder that is already set up, so a second Start on it skips init
  // and keeps its user.
  if (!fs::exists(state_dir / "credentials", ec)) {
    ChildResult init = RunChild({sim_path, "init", "--state", state_dir.string(), "--user",
                                 kSimUser, "--password-stdin", "--iterations", kIterations},
                                {}, std::string(kSimPassword) + "\n");
    if (init.exit_code != 0) {
      *error = "tessadon-sim init failed: " + init.err;
      return nullptr;
    }
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<SimulatorChild> sim(new SimulatorChild());
  const fs::path ready = state_dir.parent_path() / (state_dir.filename().string() + ".ready");
  // A file left by an earlier run would end the wait at once with an old address. Port 0 below
  // makes the system pick a free port, so the address is known only from this file.
  fs::remove(ready, ec);
  std::vector<std::string> argv = {sim_path,   "serve",       "--state",      state_dir.string(),
                                   "--listen", "127.0.0.1:0", "--ready-file", ready.string()};
  argv.insert(argv.end(), serve_flags.begin(), serve_flags.end());
  // A log line per call would only slow a busy simulator down.
  if (std::find(argv.begin(), argv.end(), "--log-level") == argv.end()) {
    argv.push_back("--log-level");
    argv.push_back("warn");
  }
  sim->child_ = std::make_unique<ChildProcess>(argv);
  // Sanitizer builds start slowly on two cores.
  sim->address_ = WaitForFile(ready, std::chrono::seconds(60));
  if (sim->address_.empty()) {
    ChildResult ended;
    sim->child_->Signal(SIGKILL);
    // Reaps the killed child and collects its stderr for the error text.
    sim->child_->Wait(std::chrono::seconds(10), &ended);
    *error = "tessadon-sim serve did not become ready: " + ended.err;
    return nullptr;
  }
  return sim;
}

long SimulatorChild::PeakMemoryKib() const {
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmHWM:    5120 kB" gives 5120: std::stol skips the blanks and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool SimulatorChild::Stop(ChildResult* result) {
  child_->Signal(SIGTERM);
  return child_->Wait(std::chrono::seconds(60), result);
}

void SimulatorChild::Kill() {
  child_->Signal(SIGKILL);
  child_->Wait(std::chrono::seconds(10), nullptr);
}

std::string SimulatorStatus(const std::string& sim_path, const fs::path& state_dir) {
  ChildResult status = RunChild({sim_path, "status", "--state", state_dir.string()});
  return status.exit_code == 0 ? status.out : std::string();
}

}  // namespace tessadon_test

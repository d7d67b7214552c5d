// A tessadon-sim serving on a free loopback port as a child process, on a
// state folder set up with one user, for tests and programs that drive it
// from outside.
#ifndef TESSADON_TESTS_LOAD_SIMULATOR_CHILD_H_
#define TESSADON_TESTS_LOAD_SIMULATOR_CHILD_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace tessadon_test {

constexpr char kSimUser[] = "operator";
constexpr char kSimPassword[] = "load-test-password";

class SimulatorChild {
 public:
  // Sets up `state_dir` with kSimUser (once: a folder that has a user keeps
  // it) and starts `serve` on it with the extra flags. Null with *error on
  // failure.
  static std::unique_ptr<SimulatorChild> Start(const std::string& sim_path,
                                               const std::filesystem::path& state_dir,
                                               const std::vector<std::string>& serve_flags,
                                               std::string* error);

  const std::string& address() const { return address_; }
  pid_t pid() const { return child_->pid(); }
  // The peak resident size of the simulator so far (VmHWM), in KiB; -1 when
  // it cannot be read.
  long PeakMemoryKib() const;
  // What it wrote on stderr so far (its log).
  std::string Log() const { return child_->Stderr(); }
  // SIGTERM and wait; the result tells how it ended.
  bool Stop(ChildResult* result);
  // SIGKILL and reap, as a crash or power cut would end it.
  void Kill();

 private:
  SimulatorChild() = default;

  std::unique_ptr<ChildProcess> child_;
  std::string address_;
};

// The whole stored state as JSON text (`tessadon-sim status`), "" on failure.
std::string SimulatorStatus(const std::string& sim_path, const std::filesystem::path& state_dir);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_LOAD_SIMULATOR_CHILD_H_

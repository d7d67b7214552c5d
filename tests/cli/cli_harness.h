// Runs tessadon-sim and the tessadon client as child processes on loopback
// ports chosen by the system.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace tessadon_test {

inline constexpr const char* kUser = "operator";
inline constexpr const char* kPassword = "s3cret-Pass word";

// A simulator with its own state folder, credentials set up, serving on
// 127.0.0.1 with any free port.
class SimDevice {
 public:
  explicit SimDevice(std::vector<std::string> serve_flags = {});
  ~SimDevice();

  const std::string& target() const { return target_; }
  const std::filesystem::path& state() const { return state_; }
  const std::filesystem::path& password_file() const { return password_file_; }
  ChildProcess& process() { return *process_; }
  // Stops it with SIGTERM and returns its exit code.
  int Stop();

 private:
  TempDir dir_;
  std::filesystem::path state_;
  std::filesystem::path password_file_;
  std::unique_ptr<ChildProcess> process_;
  std::string target_;
};

// `tessadon listen` on any free loopback port, reports under out().
class Listener {
 public:
  // Reports go to `out`, by default a fresh folder.
  explicit Listener(std::vector<std::string> flags = {}, std::filesystem::path out = {});
  const std::string& address() const { return address_; }
  const std::filesystem::path& out() const { return out_; }
  ChildProcess& process() { return *process_; }
  // The lines of reports.jsonl.
  std::vector<std::string> LogLines() const;
  // Stops it with SIGTERM and returns what it printed.
  ChildResult Stop();
  // Waits until reports.jsonl has at least `count` lines.
  bool WaitForReports(std::size_t count) const;

 private:
  TempDir dir_;
  std::filesystem::path out_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

// What the device stored: `tessadon-sim status --state DIR` (JSON text).
std::string SimStatus(const SimDevice& device);

// Runs the client with the arguments as given.
ChildResult RunCli(std::vector<std::string> args, std::vector<std::string> env = {},
                   std::string stdin_data = {});
// Runs the client against `target` with the credentials of SimDevice.
ChildResult RunCliOn(const SimDevice& device, std::vector<std::string> args,
                     std::vector<std::string> env = {});

void WriteFile(const std::filesystem::path& path, const std::string& data);
std::string ReadFile(const std::filesystem::path& path);
// Deterministic pseudo-random bytes.
std::string SomeBytes(std::size_t size, unsigned seed);

// gtest-friendly description of a finished child.
std::string Describe(const ChildResult& result);

}  // namespace tessadon_test

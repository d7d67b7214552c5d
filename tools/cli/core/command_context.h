// What every command shares: the global options, the action chosen by the
// command line, and the way errors and warnings reach the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessadon::cli {

inline constexpr std::uint64_t kDefaultMaxMessageBytes = 64ull << 20;

struct GlobalOptions {
  std::string target = "127.0.0.1:50051";
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string server_name;
  double timeout_seconds = 10;
  std::uint64_t max_message_bytes = kDefaultMaxMessageBytes;
  bool json = false;
  std::string user;
  std::string password_file;
  // Level of the gRPC and Protocol Buffers log lines shown on stderr.
  std::string log_level = "off";

  // Set for each target of a fleet run: its name, the password of `user`
  // from the credentials file, and the end of the time the target may take.
  std::string target_name;
  std::shared_ptr<const std::string> password;
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// How a command runs across the targets of --targets.
struct FleetOptions {
  std::string targets_file;  // "-": standard input
  std::string credentials_file;
  int parallel = 16;
  // Stop starting targets once this many failed; 0: after the first,
  // unless keep_going.
  std::uint64_t max_failures = 0;
  bool keep_going = false;
  double target_timeout_seconds = 0;  // 0: no limit beyond --timeout per call
};

// Runs the parsed command once, with the options of one target.
using CommandAction = std::function<int(const GlobalOptions&)>;

struct CommandContext {
  GlobalOptions options;
  FleetOptions fleet;
  // Set by the subcommand that was parsed; returns the exit code.
  CommandAction action;
  // The parsed command talks to no device (schema browsing, listen).
  bool local_command = false;
};

// With --json every error is one line of JSON on stderr,
// {"code": N, "name": "...", "message": "..."}; else "tessadon: MESSAGE".
void SetJsonErrors(bool json);
bool JsonErrors();

// Prints a local error (exit code 1): "tessadon: MESSAGE".
void PrintError(const std::string& message);

// Prints an error that ends the run with `exit_code` (kExitLocalError,
// kExitUsage, kExitDeviceFailure) and returns that code.
int Fail(int exit_code, const std::string& message);

// Prints an error of a call that ended with gRPC status `code` and returns
// 64 + the code. JSON errors carry the gRPC code and its name.
int FailWithStatus(int code, const std::string& message);

// "tessadon: warning: MESSAGE" ({"warning": "..."} with --json).
void PrintWarning(const std::string& message);

}  // namespace tessadon::cli

// What every command shares: the global options, the action chosen by the
// command line, and the way errors and warnings reach the user.
#pragma once

#include <cstdint>
#include <functional>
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
};

struct CommandContext {
  GlobalOptions options;
  // Set by the subcommand that was parsed; returns the exit code.
  std::function<int()> action;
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

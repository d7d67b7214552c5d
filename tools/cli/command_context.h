// What every command shares: the global options and the action chosen by
// the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
};

struct CommandContext {
  GlobalOptions options;
  // Set by the subcommand that was parsed; returns the exit code.
  std::function<int()> action;
};

// Prints "tessadon: MESSAGE" on stderr.
void PrintError(const std::string& message);

}  // namespace tessadon::cli

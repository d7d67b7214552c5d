// What every command shares: the global options, the schema and the output
// it runs with, and the action chosen by the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // "name: value" request metadata sent with every call of the run.
  std::vector<std::string> headers;
  // Headers, trailers, status and time of each call on stderr.
  bool verbose = false;
  // TLS without checking the device's certificate.
  bool insecure = false;
  // JSON output prints the fields that hold their default values too.
  bool emit_defaults = false;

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

class Output;
class Schema;  // cli/schema/schema.h

// One run of the parsed command (a fleet run makes one per target): the
// options it runs with, the schema its messages come from and the output it
// writes to.
struct CommandRun {
  const GlobalOptions& options;
  const Schema& schema;
  Output& out;
};

// Runs the parsed command once; returns the exit code.
using CommandAction = std::function<int(const CommandRun&)>;

// The help groups of the global options that not every command takes.
inline constexpr char kCallGroup[] = "Device calls";
inline constexpr char kFleetGroup[] = "Fleet (one command on many devices)";

// What a command reaches, and so which global options it takes.
enum class Reach {
  kDevices,    // a device or, with --targets, many
  kOneDevice,  // at most one device: the connection options, not the fleet's
  kNothing,    // no device: neither
};

struct CommandContext {
  GlobalOptions options;
  FleetOptions fleet;
  // Built once in main, before the commands are registered: the enumeration
  // options name their values from it.
  const Schema* schema = nullptr;
  // Set by the subcommand that was parsed.
  CommandAction action;
  // The parsed command talks to no device (schema browsing, listen).
  bool local_command = false;
  // By command name (nested commands share their parent's); kDevices when
  // absent. The completion offers each command the options it takes.
  std::map<std::string, Reach> reach;
};

}  // namespace tessadon::cli

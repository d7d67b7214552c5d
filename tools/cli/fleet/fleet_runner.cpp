#include "cli/fleet/fleet_runner.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "cli/core/progress_bar.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The columns of the summary; longer text is cut, so that no row loses one.
constexpr std::size_t kNameColumns = 64;
constexpr std::size_t kAddressColumns = 64;
constexpr std::size_t kMessageColumns = 72;
constexpr const char* kDefaultCredentials = "default";

const char* OutcomeName(FleetOutcome outcome) {
  switch (outcome) {
    case FleetOutcome::kOk:
      return "ok";
    case FleetOutcome::kFailed:
      return "failed";
    case FleetOutcome::kNotRun:
      break;
  }
  return "not run";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What the command said about its outcome, in one line: its first error
// without the tool's prefix (the message of a JSON error), or on success
// the first line it printed.
std::string MessageOf(const FleetResult& result) {
  if (result.outcome == FleetOutcome::kNotRun) return "not started: too many targets failed";
  const bool failed = result.outcome == FleetOutcome::kFailed;
  for (const std::string& line : Lines(failed ? result.errors : result.output)) {
    if (line.rfind("tessadon: warning: ", 0) == 0) continue;
    if (line.front() == '{') {
      const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
        return parsed["message"].get<std::string>();
      }
      if (parsed.is_object() && parsed.contains("warning")) continue;
      if (!failed) return "";
    }
    constexpr std::string_view kPrefix = "tessadon: ";
    return line.rfind(kPrefix, 0) == 0 ? line.substr(kPrefix.size()) : line;
  }
  return failed ? "exit code " + std::to_string(result.exit_code) : "";
}

// With --json, the command's own JSON output: one value, or an array of
// the values of several lines; text that is not JSON stays text.
nlohmann::json OutputValue(const std::string& output) {
  const std::vector<std::string> lines = Lines(output);
  if (lines.empty()) return nullptr;
  nlohmann::json values = nlohmann::json::array();
  for (const std::string& line : lines) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) {
      // Several lines of one pretty-printed value, or plain text.
      nlohmann::json whole = nlohmann::json::parse(output, nullptr, false);
      return whole.is_discarded() ? nlohmann::json(output) : whole;
    }
    values.push_back(std::move(value));
  }
  return values.size() == 1 ? values[0] : values;
}

// One line of at most `columns`, spaces collapsed (a reply's aligned rows).
std::string Fitted(const std::string& text, std::size_t columns) {
  std::string collapsed;
  for (char c : text) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return tools::TerminalCell(collapsed, columns);
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", seconds);
  return text;
}

// "fleet: 37/250 done, 2 failed" on a terminal, redrawn as targets end.
class FleetProgress {
 public:
  FleetProgress(std::size_t total, bool enabled) : total_(total), enabled_(enabled) {}

  void Ended(bool failed) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (failed) ++failed_;
    const Clock::time_point now = Clock::now();
    if (done_ != total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    std::fprintf(stderr, "\rfleet: %zu/%zu done, %zu failed\x1b[K", done_, total_, failed_);
    std::fflush(stderr);
  }

  void Finish() {
    if (!enabled_ || done_ == 0) return;
    std::fprintf(stderr, "\n");
  }

 private:
  const std::size_t total_;
  const bool enabled_;
  std::mutex mutex_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  Clock::time_point last_draw_{};
};

// The entry of the credentials file that `target` logs in with.
std::string CredentialsOf(const FleetTarget& target) {
  return target.credentials.empty() ? kDefaultCredentials : target.credentials;
}

bool CheckCredentialReferences(const std::vector<FleetTarget>& targets,
                               const FleetOptions& fleet, const FleetCredentials& credentials,
                               std::string* error) {
  for (const FleetTarget& target : targets) {
    if (target.credentials.empty()) continue;
    if (fleet.credentials_file.empty()) {
      *error = "target " + target.name + " (line " + std::to_string(target.line) +
               ") names credentials '" + target.credentials + "' but no --credentials file "
               "is given";
      return false;
    }
    if (credentials.count(target.credentials) == 0) {
      *error = "target " + target.name + " (line " + std::to_string(target.line) +
               ") names credentials '" + target.credentials + "', which " +
               fleet.credentials_file + " does not hold";
      return false;
    }
  }
  return true;
}

}  // namespace

GlobalOptions TargetOptions(const GlobalOptions& base, const FleetTarget& target,
                            const FleetCredentials& credentials) {
  GlobalOptions options = base;
  options.target = target.address;
  options.target_name = target.name;
  if (target.tls) options.tls = *target.tls;
  if (target.ca_file) options.ca_file = *target.ca_file;
  if (target.cert_file) options.cert_file = *target.cert_file;
  if (target.key_file) options.key_file = *target.key_file;
  if (target.server_name) options.server_name = *target.server_name;
  const auto credential = credentials.find(CredentialsOf(target));
  if (credential != credentials.end()) {
    options.user = credential->second.user;
    options.password = credential->second.password;
  }
  return options;
}

std::vector<FleetResult> RunOnTargets(const CommandRun& base,
                                      const std::vector<FleetTarget>& targets,
                                      FleetCredentials credentials,
                                      const FleetOptions& fleet, const CommandAction& action) {
  std::vector<FleetResult> results(targets.size());
  // Targets start in the file's order. Once the last target of an entry has
  // taken its copy, the run lets go of the password; the end of the last
  // target holding it wipes it.
  std::map<std::string, std::size_t> unstarted;
  for (const FleetTarget& target : targets) ++unstarted[CredentialsOf(target)];
  std::mutex credentials_mutex;
  const std::uint64_t failure_limit = fleet.keep_going ? 0
                                      : fleet.max_failures == 0 ? 1
                                                                : fleet.max_failures;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> failures{0};
  FleetProgress progress(targets.size(), StderrIsTerminal());

  const auto work = [&] {
    for (;;) {
      if (failure_limit != 0 && failures.load() >= failure_limit) return;
      const std::size_t index = next.fetch_add(1);
      if (index >= targets.size()) return;
      GlobalOptions options;
      {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        options = TargetOptions(base.options, targets[index], credentials);
        const std::string entry = CredentialsOf(targets[index]);
        const auto credential = credentials.find(entry);
        if (--unstarted[entry] == 0 && credential != credentials.end()) {
          credential->second.password.reset();
        }
      }
      const Clock::time_point start = Clock::now();
      if (fleet.target_timeout_seconds > 0) {
        options.deadline = std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::duration<double>(fleet.target_timeout_seconds));
      }
      BufferedOutput out(base.out.json());
      const int code = action(CommandRun{options, base.schema, out});
      FleetResult& result = results[index];
      result.exit_code = code;
      result.outcome = code == kExitOk ? FleetOutcome::kOk : FleetOutcome::kFailed;
      result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      result.output = out.out_text();
      result.errors = out.err_text();
      if (code != kExitOk) failures.fetch_add(1);
      progress.Ended(code != kExitOk);
    }
  };
  const std::size_t workers =
      std::min<std::size_t>(targets.size(), static_cast<std::size_t>(std::max(fleet.parallel, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
  progress.Finish();
  return results;
}

int PrintFleetSummary(const CommandRun& base, const std::vector<FleetTarget>& targets,
                      const std::vector<FleetResult>& results) {
  int exit_code = kExitOk;
  std::size_t ok = 0, failed = 0, not_run = 0;
  for (const FleetResult& result : results) {
    if (result.outcome == FleetOutcome::kOk) ++ok;
    if (result.outcome == FleetOutcome::kNotRun) ++not_run;
    if (result.outcome == FleetOutcome::kFailed) {
      ++failed;
      if (exit_code == kExitOk) exit_code = result.exit_code;
    }
  }

  std::ostream& out = base.out.out();
  if (base.options.json) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const FleetResult& result = results[i];
      nlohmann::ordered_json row{{"target", targets[i].address},
                                 {"name", targets[i].name},
                                 {"outcome", OutcomeName(result.outcome)},
                                 {"exit_code", result.exit_code},
                                 {"seconds", result.seconds},
                                 {"message", MessageOf(result)}};
      if (result.outcome == FleetOutcome::kOk) row["output"] = OutputValue(result.output);
      out << row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    out.flush();
    return exit_code;
  }
  std::vector<std::string> names, addresses;
  std::size_t name_width = 4, address_width = 7;
  for (const FleetTarget& target : targets) {
    names.push_back(tools::TerminalCell(target.name, kNameColumns));
    addresses.push_back(tools::TerminalCell(target.address, kAddressColumns));
    name_width = std::max(name_width, tools::TerminalWidth(names.back()));
    address_width = std::max(address_width, tools::TerminalWidth(addresses.back()));
  }
  const auto row = [&](const std::string& name, const std::string& address,
                       const std::string& outcome, const std::string& time,
                       const std::string& message) {
    std::string time_cell = time;
    if (time_cell.size() < 8) time_cell.insert(0, 8 - time_cell.size(), ' ');
    out << tools::PadCell(name, name_width) << "  " << tools::PadCell(address, address_width)
        << "  " << tools::PadCell(outcome, 7) << "  " << time_cell << "  "
        << Fitted(message, kMessageColumns) << '\n';
  };
  row("NAME", "ADDRESS", "OUTCOME", "TIME", "MESSAGE");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const FleetResult& result = results[i];
    row(names[i], addresses[i], OutcomeName(result.outcome),
        result.outcome == FleetOutcome::kNotRun ? "-" : Seconds(result.seconds),
        MessageOf(result));
  }
  out << targets.size() << (targets.size() == 1 ? " target: " : " targets: ") << ok << " ok, "
      << failed << " failed, " << not_run << " not run\n";
  out.flush();
  return exit_code;
}

int RunFleet(const CommandRun& base, const FleetOptions& fleet, const CommandAction& action) {
  const Output& out = base.out;
  std::vector<FleetTarget> targets;
  std::string error;
  if (fleet.targets_file == "-") {
    if (!ReadFleetTargets(std::cin, "standard input", &targets, &error)) {
      return out.Fail(kExitUsage, "--targets: " + error);
    }
  } else {
    std::ifstream in(fleet.targets_file);
    if (!in) return out.Fail(kExitLocalError, "cannot open the targets file " + fleet.targets_file);
    if (!ReadFleetTargets(in, fleet.targets_file, &targets, &error)) {
      return out.Fail(kExitUsage, "--targets: " + error);
    }
  }
  FleetCredentials credentials;
  if (!fleet.credentials_file.empty() &&
      !ReadFleetCredentials(fleet.credentials_file, &credentials, &error)) {
    return out.Fail(kExitLocalError, error);
  }
  if (!CheckCredentialReferences(targets, fleet, credentials, &error)) {
    return out.Fail(kExitUsage, error);
  }
  const std::vector<FleetResult> results =
      RunOnTargets(base, targets, std::move(credentials), fleet, action);
  return PrintFleetSummary(base, targets, results);
}

}  // namespace tessadon::cli

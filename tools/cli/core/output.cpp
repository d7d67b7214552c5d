/*
 * Writes the errors and warnings of one run to the error stream its Output was given, as JSON
 * lines or text, and returns the matching exit code. The messages all pass through the member
 * WriteErrorLine, which hands them to the free function of the same name when the stream is
 * std::cerr and to the stream itself otherwise. The free function calls write(2) directly instead
 * of going through iostream.
 */
#include "cli/core/output.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <iostream>

#include "cli/core/exit_codes.h"
#include "common/text/status_names.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace {

const char* ExitName(int exit_code) {
  switch (exit_code) {
    case kExitLocalError:
      return "LOCAL_ERROR";
    case kExitUsage:
      return "USAGE_ERROR";
    case kExitDeviceFailure:
      return "DEVICE_FAILURE";
    default:
      return "ERROR";
  }
}

}  // namespace

void WriteErrorLine(const std::string& line) {
  // Text still held in std::cerr has to leave first, or it would show up after this line, which
  // bypasses the stream.
  std::cerr.flush();
  // One call writes it all but for a signal or a full pipe; only then the
  // rest follows.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A signal that came before any byte was written costs nothing: the same range is tried again.
    if (wrote < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line without a word; trying again could loop forever
    // on a closed stderr.
    if (wrote <= 0) return;
    // A short write moves the start on: if 60 of 100 bytes were taken, the next call sends the
    // last 40.
    done += static_cast<std::size_t>(wrote);
  }
}

void Output::WriteErrorLine(const std::string& line) const {
  if (err_ == &std::cerr) {
    // The qualifier picks the free function; without it the member would call itself without end.
    cli::WriteErrorLine(line);
  } else {
    *err_ << line << std::flush;
  }
}

void Output::PrintJsonError(int code, const char* name, const std::string& message) const {
  // Replacement of invalid UTF-8 (a file name, a device's text): the line
  // stays valid JSON.
  WriteErrorLine(nlohmann::ordered_json{{"code", code}, {"name", name}, {"message", message}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 '\n');
}

void Output::PrintTextError(const char* prefix, const std::string& message) const {
  WriteErrorLine(prefix + (captured_ ? message : tools::EscapeForTerminal(message)) + '\n');
}

int Output::Fail(int exit_code, const std::string& message) const {
  if (json_) {
    PrintJsonError(exit_code, ExitName(exit_code), message);
  } else {
    PrintTextError("tessadon: ", message);
  }
  return exit_code;
}

void Output::PrintError(const std::string& message) const { Fail(kExitLocalError, message); }

// The number printed and the number returned differ: status 4 shows as 4 in the JSON line and
// comes back as 68.
int Output::FailWithStatus(int code, const std::string& message) const {
  if (json_) {
    PrintJsonError(code, tools::StatusCodeName(code), message);
  } else {
    PrintTextError("tessadon: ", message);
  }
  return kExitRpcBase + code;
}

void Output::PrintWarning(const std::string& message) const {
  if (json_) {
    WriteErrorLine(nlohmann::json{{"warning", message}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                   '\n');
  } else {
    PrintTextError("tessadon: warning: ", message);
  }
}

}  // namespace tessadon::cli

/*
 * Reports errors and warnings of the process on stderr, as JSON lines or as text, and hands back
 * the exit code that goes with an error. One process-wide flag picks the form, so SetJsonErrors
 * has to run before the first message that should obey it. Fail and FailWithStatus settle the code
 * and its name, the helpers above them build the line, and WriteErrorLine puts it out.
 */
#include "cli/core/command_context.h"

#include <nlohmann/json.hpp>

#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "common/text/status_names.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace {

bool g_json_errors = false;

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

// ordered_json keeps the keys in the order given here, where a plain nlohmann::json would sort
// them. The indent of -1 and the escaping of newlines inside the message keep each error on one
// line.
void PrintJsonError(int code, const char* name, const std::string& message) {
  // Replacement of invalid UTF-8 (a file name, a device's text): the line
  // stays valid JSON.
  WriteErrorLine(nlohmann::ordered_json{{"code", code}, {"name", name}, {"message", message}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 '\n');
}

// A message quotes names, addresses and a device's text. Captured output
// goes into a fleet summary, which makes it safe itself.
void PrintTextError(const char* prefix, const std::string& message) {
  WriteErrorLine(prefix + (OutputCaptured() ? message : tools::EscapeForTerminal(message)) + '\n');
}

}  // namespace

void SetJsonErrors(bool json) { g_json_errors = json; }
bool JsonErrors() { return g_json_errors; }

int Fail(int exit_code, const std::string& message) {
  if (g_json_errors) {
    PrintJsonError(exit_code, ExitName(exit_code), message);
  } else {
    PrintTextError("tessadon: ", message);
  }
  return exit_code;
}

// Drops the code that Fail returns, so the caller picks its own exit code.
void PrintError(const std::string& message) { Fail(kExitLocalError, message); }

// The JSON line carries the bare gRPC code while the process exits with 64 plus it: status 14
// prints "code": 14 and returns 78.
int FailWithStatus(int code, const std::string& message) {
  if (g_json_errors) {
    PrintJsonError(code, tools::StatusCodeName(code), message);
  } else {
    PrintTextError("tessadon: ", message);
  }
  return kExitRpcBase + code;
}

void PrintWarning(const std::string& message) {
  if (g_json_errors) {
    WriteErrorLine(nlohmann::json{{"warning", message}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                   '\n');
  } else {
    PrintTextError("tessadon: warning: ", message);
  }
}

}  // namespace tessadon::cli

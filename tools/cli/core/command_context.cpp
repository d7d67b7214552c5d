#include "cli/core/command_context.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "common/text/status_names.h"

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

void PrintJsonError(int code, const char* name, const std::string& message) {
  // Replacement of invalid UTF-8 (a file name, a device's text): the line
  // stays valid JSON.
  Err() << nlohmann::ordered_json{{"code", code}, {"name", name}, {"message", message}}.dump(
                   -1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
}

}  // namespace

void SetJsonErrors(bool json) { g_json_errors = json; }
bool JsonErrors() { return g_json_errors; }

int Fail(int exit_code, const std::string& message) {
  if (g_json_errors) {
    PrintJsonError(exit_code, ExitName(exit_code), message);
  } else {
    Err() << "tessadon: " << message << std::endl;
  }
  return exit_code;
}

void PrintError(const std::string& message) { Fail(kExitLocalError, message); }

int FailWithStatus(int code, const std::string& message) {
  if (g_json_errors) {
    PrintJsonError(code, tools::StatusCodeName(code), message);
  } else {
    Err() << "tessadon: " << message << std::endl;
  }
  return kExitRpcBase + code;
}

void PrintWarning(const std::string& message) {
  if (g_json_errors) {
    Err() << nlohmann::json{{"warning", message}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
  } else {
    Err() << "tessadon: warning: " << message << std::endl;
  }
}


}  // namespace tessadon::cli

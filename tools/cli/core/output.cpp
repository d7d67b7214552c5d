#include "cli/core/output.h"

#include <nlohmann/json.hpp>

#include "cli/core/exit_codes.h"
#include "common/text/status_names.h"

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

void Output::PrintJsonError(int code, const char* name, const std::string& message) const {
  // Replacement of invalid UTF-8 (a file name, a device's text): the line
  // stays valid JSON.
  err() << nlohmann::ordered_json{{"code", code}, {"name", name}, {"message", message}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace)
        << std::endl;
}

int Output::Fail(int exit_code, const std::string& message) const {
  if (json_) {
    PrintJsonError(exit_code, ExitName(exit_code), message);
  } else {
    err() << "tessadon: " << message << std::endl;
  }
  return exit_code;
}

void Output::PrintError(const std::string& message) const { Fail(kExitLocalError, message); }

int Output::FailWithStatus(int code, const std::string& message) const {
  if (json_) {
    PrintJsonError(code, tools::StatusCodeName(code), message);
  } else {
    err() << "tessadon: " << message << std::endl;
  }
  return kExitRpcBase + code;
}

void Output::PrintWarning(const std::string& message) const {
  if (json_) {
    err() << nlohmann::json{{"warning", message}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace)
          << std::endl;
  } else {
    err() << "tessadon: warning: " << message << std::endl;
  }
}

}  // namespace tessadon::cli

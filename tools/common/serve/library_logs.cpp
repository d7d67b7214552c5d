#include "common/serve/library_logs.h"

#include <grpc/support/log.h>

#include <cstdio>
#include <cstring>

namespace tessadon::tools {
namespace {

// Never destroyed: gRPC logs from its own threads, also during exit.
std::shared_ptr<spdlog::logger>* g_logger = nullptr;

const char* BaseName(const char* path) {
  if (path == nullptr) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// One step below gRPC's own: its lines are the library's internals, and the
// tools say what went wrong in their own words. Its errors stay visible as
// warnings; its chatter needs --log-level debug.
spdlog::level::level_enum GrpcLevel(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return spdlog::level::trace;
    case GPR_LOG_SEVERITY_INFO:
      return spdlog::level::debug;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return spdlog::level::warn;
}

void LogGrpcLine(gpr_log_func_args* args) {
  spdlog::logger* logger = LibraryLogger();
  if (logger == nullptr) return;
  const spdlog::level::level_enum level = GrpcLevel(args->severity);
  if (!logger->should_log(level)) return;
  logger->log(level, "grpc: {}:{}: {}", BaseName(args->file), args->line,
              args->message == nullptr ? "" : args->message);
}

}  // namespace

spdlog::logger* LibraryLogger() { return g_logger == nullptr ? nullptr : g_logger->get(); }

void RouteGrpcLog(std::shared_ptr<spdlog::logger> logger) {
  if (g_logger == nullptr) {
    g_logger = new std::shared_ptr<spdlog::logger>(std::move(logger));
  } else {
    *g_logger = std::move(logger);
  }
  const spdlog::level::level_enum level = (*g_logger)->level();
  // gRPC formats no line that the logger would drop anyway.
  gpr_set_log_verbosity(level <= spdlog::level::trace ? GPR_LOG_SEVERITY_DEBUG
                        : level <= spdlog::level::debug ? GPR_LOG_SEVERITY_INFO
                                                        : GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(&LogGrpcLine);
}

namespace internal {

void LogProtobufLine(google::protobuf::LogLevel level, const char* file, int line,
                     const std::string& message) {
  spdlog::logger* logger = LibraryLogger();
  if (logger == nullptr) return;
  spdlog::level::level_enum to = spdlog::level::err;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      to = spdlog::level::info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      to = spdlog::level::warn;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      to = spdlog::level::err;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      to = spdlog::level::critical;
      break;
  }
  if (!logger->should_log(to)) {
    // The runtime stops the process after a fatal line: that one is shown.
    if (level != google::protobuf::LOGLEVEL_FATAL) return;
    std::fprintf(stderr, "%s: protobuf: %s:%d: %s\n", logger->name().c_str(), BaseName(file), line,
                 message.c_str());
    return;
  }
  logger->log(to, "protobuf: {}:{}: {}", BaseName(file), line, message);
}

}  // namespace internal

}  // namespace tessadon::tools

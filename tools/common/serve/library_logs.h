// The log lines of gRPC and of Protocol Buffers, sent through the tool's own
// spdlog logger at its level, so that nothing unformatted reaches stderr.
#pragma once

#include <google/protobuf/stubs/logging.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace tessadon::tools {

// gRPC's log (gpr_log) from now on goes to `logger` as
// "grpc: FILE:LINE: MESSAGE", one level below gRPC's own (its errors as
// warnings, its information as debug lines); lines below the logger's level
// are dropped. Call once, before the first channel or server.
// The logger is kept for the life of the process: gRPC's threads may log
// until the very end.
void RouteGrpcLog(std::shared_ptr<spdlog::logger> logger);

// The logger RouteGrpcLog was given, or null.
spdlog::logger* LibraryLogger();

namespace internal {
void LogProtobufLine(google::protobuf::LogLevel level, const char* file, int line,
                     const std::string& message);
}  // namespace internal

// Protocol Buffers' log likewise, as "protobuf: FILE:LINE: MESSAGE", to the
// logger of RouteGrpcLog. Inline, so that it binds to the runtime the tool
// links (the full one in the client, the lite one in the simulator).
inline void RouteProtobufLog() { google::protobuf::SetLogHandler(&internal::LogProtobufLine); }

}  // namespace tessadon::tools

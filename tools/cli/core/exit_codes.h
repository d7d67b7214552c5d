// The tool's exit codes.
#pragma once

namespace tessadon::cli {

inline constexpr int kExitOk = 0;
// A file that cannot be read or written, bad TLS files, a listener that
// cannot start.
inline constexpr int kExitLocalError = 1;
// Bad flags, invalid values, a JSON request refused before sending.
inline constexpr int kExitUsage = 2;
// The device answered FAILURE, or an upgrade code other than OK.
inline constexpr int kExitDeviceFailure = 3;
// An RPC that ended with a gRPC error exits with this plus its status code.
inline constexpr int kExitRpcBase = 64;

}  // namespace tessadon::cli

// What the handlers share: how they answer success, refusal and storage
// failure, and how client text appears in a log line.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "gens/devmgt.pb.h"

namespace tessadon::sim {

namespace pb = com::quorvel::tessadon::hisi;

inline grpc::Status Succeed(pb::StatusResponse* response) {
  response->set_status(pb::SUCCESS);
  return grpc::Status::OK;
}

// Bad input. The method's policy row decides how the caller hears of it: a
// FAILURE status with the reason in the log, or INVALID_ARGUMENT.
inline grpc::Status Refused(std::string reason) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(reason));
}

// The host could not keep or read the state: INTERNAL with the cause, never
// a FAILURE that would blame the caller's input.
grpc::Status StorageError(const std::string& error);

// The host's clock, in seconds since 1970; the device's is this plus its
// offset.
std::int64_t HostNow();

// Client text as it may appear in a log line: printable and short.
std::string Printable(std::string_view text);

}  // namespace tessadon::sim

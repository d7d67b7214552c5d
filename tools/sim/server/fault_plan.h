// Injected faults for client developers: per method a gRPC status to answer
// instead of running the method, and/or a delay before answering.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sim/device/device.h"

namespace tessadon::sim {

struct Fault {
  std::optional<grpc::StatusCode> code;  // OK or unset: the method runs
  std::chrono::milliseconds delay{0};
};

class FaultPlan {
 public:
  // "METHOD=CODE[,delay=MS]" or "METHOD=delay=MS"; METHOD may be "*" for
  // every method, CODE a gRPC status name (any case) or number.
  bool Add(std::string_view text, std::string* error);
  // nullptr when the method has no fault.
  const Fault* For(int method_index) const;

 private:
  std::array<std::optional<Fault>, kMethodCount> faults_;
};

// "OK" ... "UNAUTHENTICATED", or the number as text.
std::string StatusCodeName(grpc::StatusCode code);

}  // namespace tessadon::sim

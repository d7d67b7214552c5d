#ifndef TESSADON_TESTS_RPC_AWAIT_COMPLETION_H_
#define TESSADON_TESTS_RPC_AWAIT_COMPLETION_H_

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "loopback_server.h"

namespace tessadon_test {

// The call deadline ends every call well within this bound; passing it means
// the runtime lost a completion, and the objects the call refers to cannot be
// released safely, so the test process stops.
constexpr auto kCompletionBound = kCallDeadline * 3;

inline grpc::Status AwaitCompletion(std::future<grpc::Status> done) {
  if (done.wait_for(kCompletionBound) != std::future_status::ready) {
    std::fprintf(stderr, "a call never completed\n");
    std::abort();
  }
  return done.get();
}

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_AWAIT_COMPLETION_H_

/*
 * Keeps a record of handled calls; one mutex guards it, as gRPC may run handlers on several
 * threads at once.
 */
#include "sample_services.h"

namespace tessadon_test {

void HandlerLog::Add(const char* handler,
                     const google::protobuf::MessageLite& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({handler, request.SerializePartialAsString()});
}

std::vector<HandledCall> HandlerLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace tessadon_test

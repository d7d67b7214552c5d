// A channel that carries no calls and only records the method paths that
// stubs register with it; a call through it fails the test.
#ifndef TESSADON_TESTS_SUPPORT_RECORDING_CHANNEL_H_
#define TESSADON_TESTS_SUPPORT_RECORDING_CHANNEL_H_

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessadon_test {

class RecordingChannel : public grpc::ChannelInterface {
 public:
  const std::vector<std::string>& registered() const { return registered_; }

  grpc_connectivity_state GetState(bool /*try_to_connect*/) override {
    return GRPC_CHANNEL_IDLE;
  }

 private:
  void* RegisterMethod(const char* method) override {
    registered_.emplace_back(method);
    return nullptr;
  }
  grpc::internal::Call CreateCall(const grpc::internal::RpcMethod& /*method*/,
                                  grpc::ClientContext* /*context*/,
                                  grpc::CompletionQueue* /*cq*/) override {
    ADD_FAILURE() << "no call expected on a recording channel";
    return grpc::internal::Call();
  }
  void PerformOpsOnCall(grpc::internal::CallOpSetInterface* /*ops*/,
                        grpc::internal::Call* /*call*/) override {
    ADD_FAILURE() << "no call expected on a recording channel";
  }
  void NotifyOnStateChangeImpl(grpc_connectivity_state /*last_observed*/,
                               gpr_timespec /*deadline*/,
                               grpc::CompletionQueue* /*cq*/,
                               void* /*tag*/) override {}
  bool WaitForStateChangeImpl(grpc_connectivity_state /*last_observed*/,
                              gpr_timespec /*deadline*/) override {
    return false;
  }

  std::vector<std::string> registered_;
};

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SUPPORT_RECORDING_CHANNEL_H_

// A camera's side of DeviceCommunication for the listener tests: a stub on
// a connection of its own, and posting a report.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gens/devmgt.grpc.pb.h"

namespace tessadon_test {

// A stub on a connection of its own, as another camera's would be.
inline std::unique_ptr<::com::quorvel::tessadon::hisi::DeviceCommunication::Stub> CameraStub(
    const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxSendMessageSize(-1);
  return ::com::quorvel::tessadon::hisi::DeviceCommunication::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

// SUCCESS or FAILURE; -1 when the call itself failed (a failure of the test
// unless `may_fail`: the listener is being killed).
inline int Post(::com::quorvel::tessadon::hisi::DeviceCommunication::Stub* stub,
                const ::com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                bool may_fail = false) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  ::com::quorvel::tessadon::hisi::StatusResponse response;
  const grpc::Status status = stub->post_plate_info(&context, report, &response);
  if (!may_fail) {
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  return status.ok() ? response.status() : -1;
}

}  // namespace tessadon_test

// A logged-in DeviceManagment client of a simulator child, for the fault
// tests.
#ifndef TESSADON_TESTS_FAULTS_DEVICE_CLIENT_H_
#define TESSADON_TESTS_FAULTS_DEVICE_CLIENT_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "gens/devmgt.grpc.pb.h"
#include "simulator_process.h"

namespace tessadon_test {

namespace hisi = ::com::quorvel::tessadon::hisi;

inline std::unique_ptr<grpc::ClientContext> ContextWithin(std::chrono::milliseconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

// A stub on a connection of its own, logged in; max_send_bytes < 0 lifts
// gRPC's own limit on what the client sends. Null when login fails.
inline std::unique_ptr<hisi::DeviceManagment::Stub> LoggedInStub(const std::string& address,
                                                                 int max_send_bytes = -1) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxSendMessageSize(max_send_bytes);
  auto stub = hisi::DeviceManagment::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  hisi::UserMessage user;
  user.set_username(kSimUser);
  user.set_password(kSimPassword);
  hisi::StatusResponse status;
  if (!stub->login(ContextWithin(std::chrono::seconds(30)).get(), user, &status).ok() ||
      status.status() != hisi::SUCCESS)
    return nullptr;
  return stub;
}

// The device still answers an ordinary call.
inline bool StillServes(hisi::DeviceManagment::Stub& stub) {
  hisi::DeviceInfoResponse info;
  return stub.get_device_info(ContextWithin(std::chrono::seconds(30)).get(), hisi::EmptyMessage(),
                              &info)
             .ok() &&
         info.status() == hisi::SUCCESS;
}

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_FAULTS_DEVICE_CLIENT_H_

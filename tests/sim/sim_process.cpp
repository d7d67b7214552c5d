/*
 * Gives the tests their clients of the simulator process. Client builds a stub over OwnChannel,
 * then calls Login and returns null if that fails.
 */
#include "sim_process.h"

#include <fstream>

namespace tessadon_test {

std::string SimPath() { return TESSADON_SIM_PATH; }

ChildResult InitState(const std::filesystem::path& state, std::vector<std::string> extra) {
  return InitSimulatorState(SimPath(), state, extra);
}

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> credentials) {
  grpc::ChannelArguments args;
  // Channels to the same target may otherwise share one connection through gRPC's global pool, and
  // with it a session.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // 64 MiB, because gRPC refuses received messages above 4 MiB by default.
  args.SetMaxReceiveMessageSize(64 << 20);
  return grpc::CreateCustomChannel(target, credentials, args);
}

std::unique_ptr<pb::DeviceManagment::Stub> SimProcess::Client(bool login) {
  auto stub = pb::DeviceManagment::NewStub(OwnChannel(address()));
  if (login && !Login(stub.get())) return nullptr;
  return stub;
}

bool Login(pb::DeviceManagment::Stub* stub, const std::string& user,
           const std::string& password) {
  pb::UserMessage request;
  request.set_username(user);
  request.set_password(password);
  pb::StatusResponse response;
  Deadline context;
  return stub->login(&context, request, &response).ok() && response.status() == pb::SUCCESS;
}

}  // namespace tessadon_test

#include "sim_process.h"

#include <signal.h>

#include <atomic>

namespace tessadon_test {

std::string SimPath() { return TESSADON_SIM_PATH; }

ChildResult InitState(const std::filesystem::path& state, std::vector<std::string> extra) {
  std::vector<std::string> argv = {SimPath(), "init",   "--state",      state.string(),
                                   "--user",  kUser,    "--password-stdin", "--iterations",
                                   "1000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunChild(argv, {}, std::string(kPassword) + "\n");
}

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> credentials) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(64 << 20);
  return grpc::CreateCustomChannel(target, credentials, args);
}

SimProcess::SimProcess(const std::filesystem::path& state, std::vector<std::string> extra) {
  const std::filesystem::path ready = run_dir_.path() / "ready";
  std::vector<std::string> argv = {SimPath(), "serve",        "--state",      state.string(),
                                   "--listen", "127.0.0.1:0", "--ready-file", ready.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(argv);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    target_ = WaitForFile(ready, std::chrono::milliseconds(50));
    if (!target_.empty()) break;
    if (child_->Wait(std::chrono::milliseconds(0), nullptr)) break;
  }
}

std::unique_ptr<pb::DeviceManagment::Stub> SimProcess::Client(bool login) {
  auto stub = pb::DeviceManagment::NewStub(OwnChannel(target_));
  if (login && !Login(stub.get())) return nullptr;
  return stub;
}

int SimProcess::Stop() {
  child_->Signal(SIGTERM);
  ChildResult result;
  if (!child_->Wait(std::chrono::seconds(20), &result)) return -1;
  return result.exit_code;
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

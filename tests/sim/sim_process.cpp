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
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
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

ServeProcess::ServeProcess(const std::filesystem::path& state, const std::string& listen,
                           std::vector<std::string> flags, std::vector<std::string> wrapper,
                           std::vector<std::string> extra_env) {
  const std::filesystem::path ready = run_dir_.path() / "ready";
  std::vector<std::string> argv = std::move(wrapper);
  for (const std::string& arg : {SimPath(), std::string("serve"), std::string("--state"),
                                 state.string(), std::string("--listen"), listen,
                                 std::string("--ready-file"), ready.string()})
    argv.push_back(arg);
  argv.insert(argv.end(), flags.begin(), flags.end());
  child_ = std::make_unique<ChildProcess>(argv, std::move(extra_env));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    address_ = WaitForFile(ready, std::chrono::milliseconds(50));
    if (!address_.empty()) break;
    if (child_->Wait(std::chrono::milliseconds(0), nullptr)) break;
  }
}

long ServeProcess::StatusKib(const std::string& key) const {
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

int ServeProcess::Stop(ChildResult* result) {
  ChildResult ended;
  child_->Signal(SIGTERM);
  const bool done = child_->Wait(std::chrono::seconds(60), &ended);
  if (!done) ended.err = Log();
  if (result != nullptr) *result = ended;
  return done ? ended.exit_code : -1;
}

std::unique_ptr<pb::DeviceManagment::Stub> ServeProcess::Client(bool login) {
  auto stub = pb::DeviceManagment::NewStub(OwnChannel(address_));
  if (login && !Login(stub.get())) return nullptr;
  return stub;
}

}  // namespace tessadon_test

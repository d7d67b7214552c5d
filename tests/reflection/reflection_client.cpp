/*
 * Drives a gRPC server reflection service over one bidirectional stream, and starts the child
 * process that serves it. Ask picks the generated stub of the wanted protocol version and hands
 * over to AskWith, while AskBytes opens the same call without a stub so that malformed requests
 * can be sent. Both work in lockstep, one write and then one read, and stop at the first failure,
 * so responses may be shorter than requests and the status tells why. A Server's address is set
 * only once its process has been launched, and Channel builds on that address.
 */
#include "reflection_client.h"

#include <chrono>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tessadon_test {
namespace {

// Request and Response are the chosen version's own types. Messages cross between them and v1 by
// serializing and parsing again, which also carries over fields that v1 does not know.
template <class Generated, class Request, class Response>
Exchange AskWith(const std::shared_ptr<grpc::Channel>& channel,
                 const std::vector<v1::ServerReflectionRequest>& requests) {
  auto stub = Generated::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->ServerReflectionInfo(&context);
  Exchange exchange;
  for (const v1::ServerReflectionRequest& request : requests) {
    Request sent;
    Response answer;
    if (!sent.ParseFromString(request.SerializeAsString()) || !stream->Write(sent) ||
        !stream->Read(&answer))
      break;
    exchange.responses.emplace_back();
    exchange.responses.back().ParseFromString(answer.SerializeAsString());
  }
  // Closing the write side lets the server see the end of the requests; Finish then waits for the
  // call's final status.
  stream->WritesDone();
  exchange.status = stream->Finish();
  return exchange;
}

}  // namespace

Exchange AskBytes(const std::shared_ptr<grpc::Channel>& channel, Version version,
                  const std::vector<std::string>& requests) {
  const char* service = version == Version::kV1 ? "grpc.reflection.v1.ServerReflection"
                                                : "grpc.reflection.v1alpha.ServerReflection";
  // For v1 this gives "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo". RpcMethod keeps
  // the pointer it is given, so the string must outlive the call.
  const std::string path = std::string("/") + service + "/ServerReflectionInfo";
  const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
                                         channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), method, &context));
  Exchange exchange;
  for (const std::string& bytes : requests) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer sent(&slice, 1), answer;
    if (!stream->Write(sent) || !stream->Read(&answer)) break;
    std::vector<grpc::Slice> slices;
    std::string flat;
    // A received buffer may be split over several slices, so they are joined before parsing.
    if (answer.Dump(&slices).ok()) {
      for (const grpc::Slice& each : slices)
        flat.append(reinterpret_cast<const char*>(each.begin()), each.size());
    }
    // The entry is added before the parse, so responses[i] still belongs to requests[i] when an
    // answer does not parse.
    exchange.responses.emplace_back();
    exchange.responses.back().ParseFromString(flat);
  }
  stream->WritesDone();
  exchange.status = stream->Finish();
  return exchange;
}

const char* VersionName(Version version) { return version == Version::kV1 ? "v1" : "v1alpha"; }

Exchange Ask(const std::shared_ptr<grpc::Channel>& channel, Version version,
             const std::vector<v1::ServerReflectionRequest>& requests) {
  namespace v1alpha = grpc::reflection::v1alpha;
  if (version == Version::kV1)
    return AskWith<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(
        channel, requests);
  return AskWith<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest,
                 v1alpha::ServerReflectionResponse>(channel, requests);
}

// The kinds of request share one oneof, so the field that is set, here and in the builders below,
// decides what is asked.
v1::ServerReflectionRequest ListServices() {
  v1::ServerReflectionRequest request;
  request.set_list_services("*");
  return request;
}

v1::ServerReflectionRequest FileByName(const std::string& name) {
  v1::ServerReflectionRequest request;
  request.set_file_by_filename(name);
  return request;
}

v1::ServerReflectionRequest FileOfSymbol(const std::string& symbol) {
  v1::ServerReflectionRequest request;
  request.set_file_containing_symbol(symbol);
  return request;
}

v1::ServerReflectionRequest FileOfExtension(const std::string& type, int number) {
  v1::ServerReflectionRequest request;
  request.mutable_file_containing_extension()->set_containing_type(type);
  request.mutable_file_containing_extension()->set_extension_number(number);
  return request;
}

v1::ServerReflectionRequest ExtensionNumbersOf(const std::string& type) {
  v1::ServerReflectionRequest request;
  request.set_all_extension_numbers_of_type(type);
  return request;
}

const char* ToolName(Tool tool) { return tool == Tool::kSim ? "sim" : "listen"; }

Server::Server(Tool tool, std::vector<std::string> flags) : tool_(tool) {
  if (tool == Tool::kSim) {
    const auto state = dir_.path() / "state";
    // Returning here leaves address_ empty, which started() reports as false.
    if (InitSimulatorState(TESSADON_SIM_PATH, state).exit_code != 0) return;
    sim_ = std::make_unique<SimulatorProcess>(TESSADON_SIM_PATH, state, flags);
    address_ = sim_->address();
    return;
  }
  const auto ready = dir_.path() / "ready";
  // Port 0 lets the system choose a free port, so the real address has to come back through the
  // ready file.
  std::vector<std::string> argv = {TESSADON_CLI_PATH, "listen",
                                   "--listen",        "127.0.0.1:0",
                                   "--out",           (dir_.path() / "reports").string(),
                                   "--ready-file",    ready.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  listen_ = std::make_unique<ChildProcess>(argv);
  address_ = WaitForFile(ready, std::chrono::seconds(60));
}

pid_t Server::pid() const { return sim_ ? sim_->pid() : listen_->pid(); }

std::string Server::Log() const { return sim_ ? sim_->Log() : listen_->Stderr(); }

std::shared_ptr<grpc::Channel> Server::Channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

const char* Server::served_service() const {
  return tool_ == Tool::kSim ? "com.quorvel.tessadon.hisi.DeviceManagment"
                             : "com.quorvel.tessadon.hisi.DeviceCommunication";
}

}  // namespace tessadon_test

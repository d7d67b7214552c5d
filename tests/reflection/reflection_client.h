// A reflection client over either protocol version, and tessadon-sim and
// tessadon listen serving as child processes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "simulator_process.h"

namespace tessadon_test {

namespace v1 = grpc::reflection::v1;

enum class Version { kV1, kV1Alpha };
const char* VersionName(Version version);

// The two versions' messages are the same on the wire: requests and
// answers are v1 messages here and are carried over as bytes.
struct Exchange {
  grpc::Status status;
  std::vector<v1::ServerReflectionResponse> responses;
};
// Writes each request on one stream and reads its answer before the next.
Exchange Ask(const std::shared_ptr<grpc::Channel>& channel, Version version,
             const std::vector<v1::ServerReflectionRequest>& requests);

// The same with each request given as the bytes to send, parsed or not;
// an answer that does not parse as a response is left empty.
Exchange AskBytes(const std::shared_ptr<grpc::Channel>& channel, Version version,
                  const std::vector<std::string>& requests);

v1::ServerReflectionRequest ListServices();
v1::ServerReflectionRequest FileByName(const std::string& name);
v1::ServerReflectionRequest FileOfSymbol(const std::string& symbol);
v1::ServerReflectionRequest FileOfExtension(const std::string& type, int number);
v1::ServerReflectionRequest ExtensionNumbersOf(const std::string& type);

enum class Tool { kSim, kListen };
const char* ToolName(Tool tool);

// tessadon-sim serve (over a fresh state with a user) or tessadon listen,
// on a free loopback port.
class Server {
 public:
  Server(Tool tool, std::vector<std::string> flags = {});
  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  pid_t pid() const;
  std::string Log() const;
  std::shared_ptr<grpc::Channel> Channel() const;
  // The schema's service it serves: DeviceManagment or DeviceCommunication.
  const char* served_service() const;

 private:
  Tool tool_;
  TempDir dir_;
  std::unique_ptr<SimulatorProcess> sim_;
  std::unique_ptr<ChildProcess> listen_;
  std::string address_;
};

}  // namespace tessadon_test

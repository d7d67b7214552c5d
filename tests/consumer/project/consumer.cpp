// A program of an app developer and of a device implementer: it uses only the
// installed headers and library. It encodes a message, then serves login on
// 127.0.0.1 and calls it through a stub.
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "gens/devmgt.grpc.pb.h"
#include "gens/devmgt.pb.h"

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// Proves that the installed package compiles, links and works for both sides of the protocol. main
// runs the message check first, then a real login call against this service, and stops with exit
// code 1 and a line on stderr at the first failure.
class Device final : public hisi::DeviceManagment::Service {
 public:
  grpc::Status login(grpc::ServerContext*, const hisi::UserMessage* request,
                     hisi::StatusResponse* response) override {
    // A wrong user name is reported inside the response; the RPC itself still ends with OK, so
    // callers have to check both.
    response->set_status(request->username() == "admin" ? hisi::SUCCESS : hisi::FAILURE);
    return grpc::Status::OK;
  }
};

bool MessageRoundTrip() {
  hisi::UserMessage user;
  user.set_username("admin");
  user.set_password("consumer-test");
  std::string wire;
  hisi::UserMessage back;
  // The type name is checked as well, which pins the full package name the message was generated
  // with.
  return user.SerializeToString(&wire) && back.ParseFromString(wire) &&
         back.username() == "admin" &&
         back.GetTypeName() == "com.quorvel.tessadon.hisi.UserMessage";
}

bool LoginEndToEnd() {
  Device device;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port. The number is written to port during BuildAndStart,
  // so it can't be read earlier.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&device);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return false;

  auto stub = hisi::DeviceManagment::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  hisi::UserMessage user;
  user.set_username("admin");
  user.set_password("consumer-test");
  hisi::StatusResponse reply;
  grpc::ClientContext context;
  // Bounds the call, so a server that never answers fails the check after 10 seconds instead of
  // hanging it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status status = stub->login(&context, user, &reply);
  // Stops the server while device still exists, since the builder was given only a pointer to it.
  server->Shutdown();
  return status.ok() && reply.status() == hisi::SUCCESS;
}

}  // namespace

int main() {
  if (!MessageRoundTrip()) {
    std::fprintf(stderr, "consumer: message round trip failed\n");
    return 1;
  }
  if (!LoginEndToEnd()) {
    std::fprintf(stderr, "consumer: login over 127.0.0.1 failed\n");
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}

/*
 * Starts a server on a free loopback port and connects a channel to it. The port is known only
 * after BuildAndStart; if starting fails, the channel stays null, so callers check started()
 * first. The destructor cancels calls still running after five seconds.
 */
#include "loopback_server.h"

#include <string>

namespace tessadon_test {

LoopbackServer::LoopbackServer(std::initializer_list<grpc::Service*> services,
                               grpc::CallbackGenericService* generic) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port_);
  for (grpc::Service* service : services) builder.RegisterService(service);
  if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
  server_ = builder.BuildAndStart();
  if (!started()) return;
  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                 grpc::InsecureChannelCredentials());
}

LoopbackServer::~LoopbackServer() {
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace tessadon_test

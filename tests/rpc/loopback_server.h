// An in-process gRPC server on 127.0.0.1 with an ephemeral port, and an
// insecure channel to it.
#ifndef TESSADON_TESTS_RPC_LOOPBACK_SERVER_H_
#define TESSADON_TESTS_RPC_LOOPBACK_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <initializer_list>
#include <memory>

namespace tessadon_test {

// Every call of the suite carries a deadline, so a fault ends a call instead
// of hanging the suite.
constexpr std::chrono::seconds kCallDeadline(10);

class CallContext : public grpc::ClientContext {
 public:
  CallContext() {
    set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  }
};

class LoopbackServer {
 public:
  // The services must outlive the server.
  explicit LoopbackServer(std::initializer_list<grpc::Service*> services,
                          grpc::CallbackGenericService* generic = nullptr);
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool started() const { return server_ != nullptr && port_ > 0; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_LOOPBACK_SERVER_H_

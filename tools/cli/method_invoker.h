// Calls any of the schema's methods with request bytes through the generated
// stubs, so that typed commands, JSON calls and fuzzing share one path.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <string_view>

namespace tessadon::cli {

class MethodInvoker {
 public:
  explicit MethodInvoker(std::shared_ptr<grpc::ChannelInterface> channel);
  ~MethodInvoker();
  MethodInvoker(const MethodInvoker&) = delete;
  MethodInvoker& operator=(const MethodInvoker&) = delete;

  // Calls `method` (its bare name) with the encoded request. Request bytes
  // that do not decode as a complete request end with INVALID_ARGUMENT
  // before anything is sent. On OK *reply holds the reply's bytes.
  grpc::Status Call(std::string_view method, grpc::ClientContext* context,
                    std::string_view request, std::string* reply);

 private:
  struct Stubs;
  std::unique_ptr<Stubs> stubs_;
};

}  // namespace tessadon::cli

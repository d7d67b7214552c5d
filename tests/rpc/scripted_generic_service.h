// A server of no schema: it takes any path, records the bytes that arrive and
// answers OK with a scripted reply, which need not be a valid message.
#ifndef TESSADON_TESTS_RPC_SCRIPTED_GENERIC_SERVICE_H_
#define TESSADON_TESTS_RPC_SCRIPTED_GENERIC_SERVICE_H_

#include <grpcpp/generic/async_generic_service.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessadon_test {

struct ReceivedCall {
  std::string path;
  std::string request;
};

class ScriptedGenericService : public grpc::CallbackGenericService {
 public:
  // nullopt: end the call with OK and send no message at all.
  explicit ScriptedGenericService(std::optional<std::string> reply)
      : reply_(std::move(reply)) {}

  std::vector<ReceivedCall> calls() const;

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

 private:
  class Reactor;
  void Record(ReceivedCall call);

  const std::optional<std::string> reply_;
  mutable std::mutex mutex_;
  std::vector<ReceivedCall> calls_;
};

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_SCRIPTED_GENERIC_SERVICE_H_

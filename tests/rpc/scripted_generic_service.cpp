/*
 * Answers a call on any path by reading one message, recording it, and finishing with the scripted
 * reply or with none. Each call gets its own reactor, while the shared list of calls is guarded by
 * the service's mutex.
 */
#include "scripted_generic_service.h"

#include <utility>

#include "byte_buffers.h"

namespace tessadon_test {

class ScriptedGenericService::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(ScriptedGenericService* owner, std::string path)
      : owner_(owner), path_(std::move(path)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // A failed read means no message came, so nothing is recorded, yet the call is still answered.
    if (ok) owner_->Record({path_, ToString(request_)});
    if (!owner_->reply_.has_value()) {
      Finish(grpc::Status::OK);
      return;
    }
    // Kept in a member because the write completes after this function returns.
    reply_ = ToByteBuffer(*owner_->reply_);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The last callback of a reactor, so it can free the object that CreateReactor allocated.
  void OnDone() override { delete this; }

 private:
  ScriptedGenericService* const owner_;
  const std::string path_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

std::vector<ReceivedCall> ScriptedGenericService::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

grpc::ServerGenericBidiReactor* ScriptedGenericService::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new Reactor(this, context->method());
}

void ScriptedGenericService::Record(ReceivedCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace tessadon_test

/*
 * Makes one blocking unary call from the asynchronous generic stub by waiting on a completion
 * queue that lives only for the call.
 */
#include "rpc/generic_call.h"

namespace tessadon_bench {

grpc::Status GenericBlockingCall(grpc::GenericStub& stub, const std::string& path,
                                 const grpc::ByteBuffer& request, grpc::ByteBuffer* reply,
                                 std::chrono::system_clock::time_point deadline) {
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::CompletionQueue queue;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, path, request, &queue);
  call->StartCall();
  call->Finish(reply, &status, call.get());
  void* tag = nullptr;
  bool ok = false;
  // Finish is the only operation with a tag, so one event ends the call.
  if (!queue.Next(&tag, &ok) || !ok) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, "completion queue failed");
  }
  // A completion queue must be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

grpc::ByteBuffer ToByteBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace tessadon_bench

/*
 * Sends raw bytes to a path through gRPC's generic stub and waits for the status. The context and
 * both buffers are locals that the call refers to, so the wait must finish before the function
 * returns. The caller's reply is overwritten even on failure.
 */
#include "generic_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <future>

#include "await_completion.h"
#include "byte_buffers.h"
#include "loopback_server.h"

namespace tessadon_test {

grpc::Status GenericUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                              const std::string& path,
                              const std::string& request, std::string* reply) {
  grpc::GenericStub stub(channel);
  CallContext context;
  const grpc::ByteBuffer request_buffer = ToByteBuffer(request);
  grpc::ByteBuffer reply_buffer;
  auto done = std::make_shared<std::promise<grpc::Status>>();
  stub.UnaryCall(
      &context, path, grpc::StubOptions(), &request_buffer, &reply_buffer,
      [done](grpc::Status status) { done->set_value(std::move(status)); });
  const grpc::Status status = AwaitCompletion(done->get_future());
  *reply = ToString(reply_buffer);
  return status;
}

}  // namespace tessadon_test

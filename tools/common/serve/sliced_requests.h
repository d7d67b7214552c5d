// Parsing a large request as a gRPC server receives it: in slices.
//
// Reading a bytes field from slices, Protocol Buffers reserves at most
// 50 MB for it and grows it past that by copying, so a request of 64 MiB
// costs a copy and a half, with fresh pages for the second. Given room for
// the whole request first, the field takes every byte in one copy.
//
// Header-only: gRPC++ and the Protocol Buffers runtime come from the tool.
#pragma once

#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/status.h>

namespace tessadon::tools {

// Parses `buffer` into `message`, checked as gRPC's own deserialiser checks
// it. `large` is the message's bytes field that holds nearly all of a large
// request (its mutable_ accessor); a parse keeps a field's string and its
// capacity.
inline grpc::Status ParseSlicedRequest(grpc::ByteBuffer* buffer,
                                       grpc::protobuf::MessageLite* message, std::string* large) {
  if (!buffer->Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "no request payload");
  large->reserve(buffer->Length());
  grpc::ProtoBufferReader reader(buffer);
  if (!reader.status().ok()) return reader.status();
  const bool parsed = message->ParseFromZeroCopyStream(&reader);
  buffer->Clear();  // the received bytes go before the call is handled
  if (!parsed)
    return grpc::Status(grpc::StatusCode::INTERNAL, message->InitializationErrorString());
  return grpc::Status::OK;
}

}  // namespace tessadon::tools

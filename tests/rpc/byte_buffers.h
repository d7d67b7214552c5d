/*
 * Declares the two conversions that let the tests pass raw message bytes where gRPC expects a byte
 * buffer.
 */
#ifndef TESSADON_TESTS_RPC_BYTE_BUFFERS_H_
#define TESSADON_TESTS_RPC_BYTE_BUFFERS_H_

#include <grpcpp/support/byte_buffer.h>

#include <string>

namespace tessadon_test {

grpc::ByteBuffer ToByteBuffer(const std::string& bytes);
std::string ToString(const grpc::ByteBuffer& buffer);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_BYTE_BUFFERS_H_

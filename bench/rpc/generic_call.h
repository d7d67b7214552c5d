// What a caller who bypasses the library writes: grpc::GenericStub with byte
// buffers it serialised beforehand.
#ifndef TESSADON_BENCH_RPC_GENERIC_CALL_H_
#define TESSADON_BENCH_RPC_GENERIC_CALL_H_

#include <chrono>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace tessadon_bench {

// A blocking unary call made the way the blocking stub form makes one: a
// completion queue of its own per call.
grpc::Status GenericBlockingCall(
    grpc::GenericStub& stub, const std::string& path, const grpc::ByteBuffer& request,
    grpc::ByteBuffer* reply,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());

// A byte buffer holding a copy of `bytes`.
grpc::ByteBuffer ToByteBuffer(const std::string& bytes);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_GENERIC_CALL_H_

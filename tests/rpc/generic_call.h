#ifndef TESSADON_TESTS_RPC_GENERIC_CALL_H_
#define TESSADON_TESTS_RPC_GENERIC_CALL_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace tessadon_test {

// A unary call of any path with any request bytes, past every stub.
grpc::Status GenericUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                              const std::string& path,
                              const std::string& request, std::string* reply);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_GENERIC_CALL_H_

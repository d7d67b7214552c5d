// Where bench_server listens, as the client benchmarks learn it: from the
// ready file named by --endpoints FILE, which is taken out of argv before
// Google Benchmark reads its own flags.
#ifndef TESSADON_BENCH_RPC_ENDPOINTS_H_
#define TESSADON_BENCH_RPC_ENDPOINTS_H_

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "rpc/channel_args.h"

namespace tessadon_bench {

struct Endpoints {
  std::string grpc;  // HOST:PORT of both gRPC services
  std::string tcp;   // HOST:PORT of the plain-TCP receiver
};

// Returns false with *error set when --endpoints is missing or unreadable.
bool TakeEndpoints(int* argc, char** argv, Endpoints* endpoints, std::string* error);

// An insecure channel to `target` with `args`, connected before it is
// returned so that no benchmark pays for the handshake.
std::shared_ptr<grpc::Channel> ConnectedChannel(const std::string& target,
                                                const IntegerArgs& args, std::string* error);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_ENDPOINTS_H_

// The main of a client benchmark: its own flags taken out of argv, Google
// Benchmark's read, a channel connected to bench_server, then the run.
#ifndef TESSADON_BENCH_RPC_CLIENT_MAIN_H_
#define TESSADON_BENCH_RPC_CLIENT_MAIN_H_

#include <iostream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "rpc/channel_args.h"
#include "rpc/endpoints.h"

namespace tessadon_bench {

// Sets *endpoints and *channel before register_all() registers the
// benchmarks that use them. The exit code: 2 for a bad command line, 1 when
// the channel does not connect, else 0.
inline int RunClientBench(const char* program, int argc, char** argv, Endpoints* endpoints,
                          std::shared_ptr<grpc::Channel>* channel, void (*register_all)()) {
  std::string error;
  if (!TakeEndpoints(&argc, argv, endpoints, &error)) {
    std::cerr << program << ": " << error << "\n";
    return 2;
  }
  IntegerArgs channel_args;
  if (!TakeIntegerArgs(&argc, argv, &channel_args, &error)) {
    std::cerr << program << ": " << error << "\n";
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  *channel = ConnectedChannel(endpoints->grpc, channel_args, &error);
  if (*channel == nullptr) {
    std::cerr << program << ": " << error << "\n";
    return 1;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_CLIENT_MAIN_H_

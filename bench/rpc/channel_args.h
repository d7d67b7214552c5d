// gRPC channel and server arguments given on the command line as
// --grpc-arg NAME=INTEGER, so that transport settings can be compared
// without rebuilding.
#ifndef TESSADON_BENCH_RPC_CHANNEL_ARGS_H_
#define TESSADON_BENCH_RPC_CHANNEL_ARGS_H_

#include <string>
#include <utility>
#include <vector>

namespace tessadon_bench {

using IntegerArgs = std::vector<std::pair<std::string, int>>;

// Takes every --grpc-arg out of argv. False with *error set on a malformed one.
bool TakeIntegerArgs(int* argc, char** argv, IntegerArgs* args, std::string* error);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_CHANNEL_ARGS_H_

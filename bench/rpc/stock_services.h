// The server side of the stock code: the same two handlers as bench_server's
// library services, on the stock generated service bases.
#ifndef TESSADON_BENCH_RPC_STOCK_SERVICES_H_
#define TESSADON_BENCH_RPC_STOCK_SERVICES_H_

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace tessadon_bench {

// `device_info` is the serialised DeviceInfoResponse that get_device_info
// answers.
std::vector<std::unique_ptr<grpc::Service>> StockServices(const std::string& device_info);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_STOCK_SERVICES_H_

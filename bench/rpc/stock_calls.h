// Calls through the stubs that Debian's grpc_cpp_plugin generates from a
// renamed copy of the schema: what a caller without the library writes. The
// stock types stay in stock_calls.cpp.
#ifndef TESSADON_BENCH_RPC_STOCK_CALLS_H_
#define TESSADON_BENCH_RPC_STOCK_CALLS_H_

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace tessadon_bench {

class StockClient {
 public:
  // `plate_report` is a serialised PlateInfoRequest, parsed once into the
  // stock message that PostPlateInfo sends (empty for a client that posts
  // none).
  StockClient(std::shared_ptr<grpc::Channel> channel, const std::string& plate_report);
  ~StockClient();

  grpc::Status GetDeviceInfo();
  // Not OK also when the device answers FAILURE.
  grpc::Status PostPlateInfo();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_STOCK_CALLS_H_

// Both services on gRPC's callback API, past the library's synchronous
// service bases but with its message classes: a comparison for the server
// side of the call benchmarks (bench_server --callback).
#ifndef TESSADON_BENCH_RPC_CALLBACK_SERVICE_H_
#define TESSADON_BENCH_RPC_CALLBACK_SERVICE_H_

#include <grpcpp/generic/async_generic_service.h>

namespace tessadon_bench {

class CallbackDeviceService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;
};

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_CALLBACK_SERVICE_H_

// DeviceManagment over gRPC: every call goes to the device as the caller's
// connection, after any injected fault, and ends with one log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/sync_stream.h>

#include "gens/devmgt.grpc.pb.h"
#include "sim/device/device.h"
#include "sim/server/fault_plan.h"
#include "sim/server/server_metrics.h"

namespace tessadon::sim {

class ManagementService final : public pb::DeviceManagment::Service {
 public:
  // The connection number of a call's peer string (Caller::connection).
  using ConnectionResolver = std::function<std::int64_t(const std::string& peer)>;

  // Device, faults and metrics (none: not counted) must outlive the service.
  ManagementService(Device* device, const FaultPlan* faults, ConnectionResolver resolve,
                    ServerMetrics* metrics = nullptr);

#define TESSADON_SIM_OVERRIDE(index, name, Request, Response)                       \
  grpc::Status name(grpc::ServerContext* context, const Request* request,           \
                    Response* response) override {                                  \
    return Run<index>(context, *request, response);                                 \
  }
  DEVMGT_DEVICEMANAGMENT_METHODS(TESSADON_SIM_OVERRIDE)
#undef TESSADON_SIM_OVERRIDE

  // Counts this service's calls from their start until gRPC has sent their
  // status, which is after the handler returns. Give it to the server
  // builder: Drain waits for what it counts.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallCounter();

  // From now on new calls answer UNAVAILABLE; waits until the calls in
  // flight have ended, status sent, or `until` has passed. False when some
  // are left.
  bool Drain(std::chrono::steady_clock::time_point until);

 private:
  using UpgradeStreamer = grpc::ServerUnaryStreamer<grpc::ByteBuffer, pb::UpgradeResponse>;
  // The upgrade request as gRPC received it, parsed (sliced_requests.h).
  grpc::Status ReadUpgrade(grpc::ServerContext* context, UpgradeStreamer* streamer,
                           pb::UpgradeRequest* request);

  template <std::size_t I>
  grpc::Status Run(grpc::ServerContext* context, const typename Methods::At<I>::Request& request,
                   typename Methods::At<I>::Response* response);

  Device* device_;
  const FaultPlan* faults_;
  ConnectionResolver resolve_;
  ServerMetrics* metrics_;
  // Calls gRPC holds, counted by CallCounter.
  std::atomic<int> held_{0};
  // Upgrade requests being read and parsed: each holds its received bytes
  // and its parsed copy, outside gRPC's memory quota.
  std::mutex reading_mutex_;
  std::condition_variable reading_done_;
  int reading_ = 0;
  std::atomic<bool> draining_{false};
};

}  // namespace tessadon::sim

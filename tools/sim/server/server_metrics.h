// The metrics of `tessadon-sim serve` (tessadon_sim_*): calls by method and
// status, failed logins, upload bytes, and the plate report queue.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <grpcpp/support/status.h>

#include "common/metrics/registry.h"
#include "sim/device/device.h"
#include "sim/state/report_queue.h"

namespace tessadon::sim {

class ServerMetrics {
 public:
  // Registers the metrics with `registry`, which must outlive this.
  explicit ServerMetrics(tools::metrics::Registry* registry);

  // A call of method `index` ended with `status`; `response_status` is its
  // response's status field ("SUCCESS", "FAILURE"), or null for a response
  // without one or a call that failed.
  void Called(std::size_t index, const grpc::Status& status, const char* response_status);
  // A login the device checked and did not let in (wrong credentials,
  // throttled, no user set up).
  void LoginFailed() { login_failures_.Increment(); }
  // Bytes of an upgrade request's content that reached the device.
  void UploadReceived(std::size_t bytes) { upload_bytes_.Increment(bytes); }

  // Exposes the queue's length and bytes, and its counts since now (those
  // of `tessadon-sim status` that this run added). `queue` must outlive the
  // registry's scrapes.
  void WatchQueue(const ReportQueue* queue);

 private:
  static constexpr std::size_t kCodes = 17;  // gRPC's OK .. UNAUTHENTICATED

  tools::metrics::Registry* registry_;
  tools::metrics::Family<tools::metrics::Counter>& calls_;
  tools::metrics::Family<tools::metrics::Counter>& statuses_;
  tools::metrics::Counter& login_failures_;
  tools::metrics::Counter& upload_bytes_;
  // Series of calls_ by method and code, found once; a call then counts
  // without a lock.
  std::array<std::array<std::atomic<tools::metrics::Counter*>, kCodes>, Methods::kCount> by_code_{};
  std::array<std::array<std::atomic<tools::metrics::Counter*>, 2>, Methods::kCount> by_status_{};
};

}  // namespace tessadon::sim

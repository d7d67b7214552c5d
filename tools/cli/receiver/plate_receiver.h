// The DeviceCommunication service of `tessadon listen`: every report is
// stored, its line printed, and only then answered SUCCESS. A report beyond
// the limits is answered FAILURE before anything of it is stored.
#pragma once

#include <cstddef>
#include <mutex>

#include "cli/receiver/receiver_metrics.h"
#include "cli/store/report_sink.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon::cli {

// Far beyond any camera's report; the bytes are bounded by the message size.
struct ReportLimits {
  std::size_t max_plates = 1000;
  std::size_t max_images = 1001;  // its own image and one for each plate
};

class PlateReceiver final : public com::quorvel::tessadon::hisi::DeviceCommunication::Service {
 public:
  // `sink` and `metrics` (none: not counted) must outlive the receiver.
  explicit PlateReceiver(ReportSink& sink, ReportLimits limits = {},
                         ReceiverMetrics* metrics = nullptr)
      : sink_(sink), limits_(limits), metrics_(metrics) {}

  grpc::Status post_plate_info(grpc::ServerContext* context,
                               const com::quorvel::tessadon::hisi::PlateInfoRequest* request,
                               com::quorvel::tessadon::hisi::StatusResponse* response) override;

 private:
  ReportSink& sink_;
  ReportLimits limits_;
  ReceiverMetrics* metrics_;
  std::mutex output_mutex_;
};

// Why `report` is beyond `limits` ("" when it is not).
std::string LimitExceeded(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                          const ReportLimits& limits);

}  // namespace tessadon::cli

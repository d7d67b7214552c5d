// The DeviceCommunication service of `tessadon listen`: every report is
// stored, its line printed, and only then answered SUCCESS.
#pragma once

#include <mutex>

#include "cli/report_store.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon::cli {

class PlateReceiver final : public com::quorvel::tessadon::hisi::DeviceCommunication::Service {
 public:
  explicit PlateReceiver(ReportStore* store) : store_(store) {}

  grpc::Status post_plate_info(grpc::ServerContext* context,
                               const com::quorvel::tessadon::hisi::PlateInfoRequest* request,
                               com::quorvel::tessadon::hisi::StatusResponse* response) override;

 private:
  ReportStore* store_;
  std::mutex output_mutex_;
};

}  // namespace tessadon::cli

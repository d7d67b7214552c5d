#include "cli/receiver/plate_receiver.h"

#include <chrono>
#include <cstdio>

#include "cli/core/output.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

std::string LimitExceeded(const hisi::PlateInfoRequest& report, const ReportLimits& limits) {
  const std::size_t plates = static_cast<std::size_t>(report.plateinfos_size());
  if (plates > limits.max_plates) {
    return std::to_string(plates) + " plates, more than the " + std::to_string(limits.max_plates) +
           " allowed (--max-plates)";
  }
  std::size_t images = report.imagebuffer().empty() ? 0 : 1;
  for (const hisi::BasicPlateInfo& plate : report.plateinfos()) {
    if (!plate.imagebuffer().empty()) ++images;
  }
  if (images > limits.max_images) {
    return std::to_string(images) + " images, more than the " + std::to_string(limits.max_images) +
           " allowed (--max-images)";
  }
  return "";
}

grpc::Status PlateReceiver::post_plate_info(grpc::ServerContext* context,
                                            const hisi::PlateInfoRequest* request,
                                            hisi::StatusResponse* response) {
  if (metrics_ != nullptr) metrics_->Received();
  std::string error = LimitExceeded(*request, limits_);
  if (!error.empty()) {
    if (metrics_ != nullptr) metrics_->RefusedOverLimit();
    WriteErrorLine("tessadon: report from " + tools::EscapeForTerminal(context->peer()) +
                   " refused, answered FAILURE: " + tools::EscapeForTerminal(error) + '\n');
    response->set_status(hisi::FAILURE);
    return grpc::Status::OK;
  }
  StoredReport stored;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = sink_.Store(*request, context->peer(), &stored, &error);
  if (metrics_ != nullptr) {
    metrics_->StoreTook(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (ok) {
      metrics_->Stored(stored.repeat);
    } else {
      metrics_->RefusedStoreFailed();
    }
  }
  if (!ok) {
    WriteErrorLine("tessadon: report from " + tools::EscapeForTerminal(context->peer()) +
                   " not stored, answered FAILURE: " + tools::EscapeForTerminal(error) + '\n');
    response->set_status(hisi::FAILURE);
    return grpc::Status::OK;
  }
  {
    // The report is on disk already; a closed stdout loses nothing.
    std::lock_guard<std::mutex> lock(output_mutex_);
    std::fwrite(stored.line.data(), 1, stored.line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  response->set_status(hisi::SUCCESS);
  return grpc::Status::OK;
}

}  // namespace tessadon::cli

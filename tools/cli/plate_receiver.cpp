/*
 * Handles one plate report per call: it hands the request to the store, prints the line the store
 * returns, and sets the status in the response.
 */
#include "cli/plate_receiver.h"

#include <cstdio>
#include <iostream>

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

grpc::Status PlateReceiver::post_plate_info(grpc::ServerContext* context,
                                            const hisi::PlateInfoRequest* request,
                                            hisi::StatusResponse* response) {
  std::string line;
  std::string error;
  if (!store_->Store(*request, context->peer(), &line, &error)) {
    std::cerr << "tessadon: report from " << context->peer() << " not stored, answered FAILURE: "
              << error << std::endl;
    response->set_status(hisi::FAILURE);
    // The call itself succeeds at the gRPC level; the refusal travels in the response's status
    // field.
    return grpc::Status::OK;
  }
  {
    // The report is on disk already; a closed stdout loses nothing.
    std::lock_guard<std::mutex> lock(output_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  response->set_status(hisi::SUCCESS);
  return grpc::Status::OK;
}

}  // namespace tessadon::cli

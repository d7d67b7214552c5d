/*
 * Wraps the two stock stubs, which share one channel, and keeps the plate report as a parsed
 * message so that PostPlateInfo does no parsing of it per call.
 */
#include "rpc/stock_calls.h"

#include "stock_devmgt.grpc.pb.h"

namespace tessadon_bench {

namespace stock = tessadon_stock::hisi;

struct StockClient::Parts {
  std::unique_ptr<stock::DeviceManagment::Stub> management;
  std::unique_ptr<stock::DeviceCommunication::Stub> communication;
  stock::PlateInfoRequest report;
};

StockClient::StockClient(std::shared_ptr<grpc::Channel> channel, const std::string& plate_report)
    : parts_(std::make_unique<Parts>()) {
  parts_->management = stock::DeviceManagment::NewStub(channel);
  parts_->communication = stock::DeviceCommunication::NewStub(channel);
  if (!plate_report.empty()) parts_->report.ParseFromString(plate_report);
}

// Defaulted here, where Parts is complete, as unique_ptr needs to delete it.
StockClient::~StockClient() = default;

grpc::Status StockClient::GetDeviceInfo() {
  grpc::ClientContext context;
  stock::DeviceInfoResponse reply;
  return parts_->management->get_device_info(&context, stock::EmptyMessage(), &reply);
}

grpc::Status StockClient::PostPlateInfo() {
  grpc::ClientContext context;
  stock::StatusResponse reply;
  grpc::Status status = parts_->communication->post_plate_info(&context, parts_->report, &reply);
  // A FAILURE reply becomes a non-OK status, so a caller checks one value for both kinds of error.
  if (status.ok() && reply.status() != stock::SUCCESS) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "device answered FAILURE");
  }
  return status;
}

}  // namespace tessadon_bench

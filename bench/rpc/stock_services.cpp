/*
 * Implements the two stock services with simple answers: a stored device info message, and a
 * status that depends only on whether the image is empty.
 */
#include "rpc/stock_services.h"

#include "stock_devmgt.grpc.pb.h"

namespace tessadon_bench {
namespace {

namespace stock = tessadon_stock::hisi;

class Management final : public stock::DeviceManagment::Service {
 public:
  // Parses the bytes once, so a call only copies the message.
  explicit Management(const std::string& info) { info_.ParseFromString(info); }

  grpc::Status get_device_info(grpc::ServerContext*, const stock::EmptyMessage*,
                               stock::DeviceInfoResponse* response) override {
    *response = info_;
    return grpc::Status::OK;
  }

 private:
  stock::DeviceInfoResponse info_;
};

class Communication final : public stock::DeviceCommunication::Service {
 public:
  grpc::Status post_plate_info(grpc::ServerContext*, const stock::PlateInfoRequest* request,
                               stock::StatusResponse* response) override {
    // An unset imagebuffer reads as empty and gives FAILURE; one byte is enough for SUCCESS.
    response->set_status(request->imagebuffer().empty() ? stock::FAILURE : stock::SUCCESS);
    return grpc::Status::OK;
  }
};

}  // namespace

// The caller owns the services and must keep them alive while a server uses them.
std::vector<std::unique_ptr<grpc::Service>> StockServices(const std::string& device_info) {
  std::vector<std::unique_ptr<grpc::Service>> services;
  services.push_back(std::make_unique<Management>(device_info));
  services.push_back(std::make_unique<Communication>());
  return services;
}

}  // namespace tessadon_bench

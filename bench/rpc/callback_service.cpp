/*
 * Answers unary calls on gRPC's generic callback API, with one heap-allocated reactor per call.
 * Construction starts the read; OnReadDone then lets Answer pick a handler by method path, and
 * Handle turns request_ into a message and the handler's reply into reply_. A call ends through
 * Finish with an error or StartWriteAndFinish with the reply, and OnDone frees the reactor.
 */
#include "rpc/callback_service.h"

#include <grpcpp/grpcpp.h>

#include <string>

#include "common/sample_messages.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon_bench {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;

// Reads the one request of a unary call, answers it and finishes.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit UnaryReactor(const std::string& method) : method_(method) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    grpc::Status status = Answer();
    if (!status.ok()) {
      Finish(status);
      return;
    }
    // reply_ is a member because the write goes on after this function returns.
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The last callback gRPC makes on a reactor, so nothing touches the object afterwards.
  void OnDone() override { delete this; }

 private:
  template <typename Request, typename Reply, typename Handler>
  grpc::Status Handle(Handler handler) {
    Request request;
    grpc::Status status = grpc::SerializationTraits<Request>::Deserialize(&request_, &request);
    if (!status.ok()) return status;
    Reply reply;
    handler(request, &reply);
    bool own = false;
    return grpc::SerializationTraits<Reply>::Serialize(reply, &reply_, &own);
  }

  grpc::Status Answer() {
    if (method_ == hisi::DeviceManagment::method_paths[2]) {
      // Built once, on the first such call; each reply is a copy.
      static const hisi::DeviceInfoResponse info = SampleDeviceInfo();
      return Handle<hisi::EmptyMessage, hisi::DeviceInfoResponse>(
          [](const hisi::EmptyMessage&, hisi::DeviceInfoResponse* reply) { *reply = info; });
    }
    if (method_ == hisi::DeviceCommunication::method_paths[0]) {
      return Handle<hisi::PlateInfoRequest, hisi::StatusResponse>(
          [](const hisi::PlateInfoRequest& report, hisi::StatusResponse* reply) {
            reply->set_status(report.imagebuffer().empty() ? hisi::FAILURE : hisi::SUCCESS);
          });
    }
    // The generic service also receives paths it does not know; they are refused here.
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }

  const std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

}  // namespace

grpc::ServerGenericBidiReactor* CallbackDeviceService::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new UnaryReactor(context->method());
}

}  // namespace tessadon_bench

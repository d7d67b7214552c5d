// Receives plate reports: serves DeviceCommunication on ADDRESS (port 0
// picks a free one, printed first) and prints each plate; with COUNT, ends
// after that many reports.
//
//   report_receiver ADDRESS [COUNT]
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "gens/devmgt.grpc.pb.h"

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// Serves plate reports over gRPC, prints each one and counts it. The handler runs on gRPC's
// threads while main blocks, either in WaitFor until the count is reached or in the server's own
// Wait. The mutex and condition variable carry the count from one side to the other.
class Receiver final : public hisi::DeviceCommunication::Service {
 public:
  grpc::Status post_plate_info(grpc::ServerContext* context, const hisi::PlateInfoRequest* report,
                               hisi::StatusResponse* reply) override {
    // Held through the printing as well, so that the lines of two concurrent reports do not mix.
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("report from %s: image of %zu bytes\n", context->peer().c_str(),
                report->imagebuffer().size());
    for (const hisi::BasicPlateInfo& plate : report->plateinfos()) {
      std::printf("  plate %s (%s), confidence %.2f\n", plate.plateno().c_str(),
                  plate.platecolorname().c_str(), plate.confidence());
    }
    std::fflush(stdout);
    ++received_;
    received_signal_.notify_all();
    reply->set_status(hisi::SUCCESS);
    return grpc::Status::OK;
  }

  void WaitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is tested before sleeping, so reports that came earlier are not missed; a count of
    // 0 or less returns at once.
    received_signal_.wait(lock, [&] { return received_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable received_signal_;
  long received_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: report_receiver ADDRESS [COUNT]\n");
    return 2;
  }
  // Declared before the server, which keeps a pointer to it and so must be destroyed first.
  Receiver receiver;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(argv[1], grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&receiver);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart fills in port; it stays 0 when the address cannot be bound.
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "report_receiver: cannot serve on %s\n", argv[1]);
    return 1;
  }
  std::printf("listening on port %d\n", port);
  std::fflush(stdout);
  if (argc == 3) {
    receiver.WaitFor(std::atol(argv[2]));
    // Lets running handlers finish, so the last report still gets its reply.
    server->Shutdown();
  } else {
    server->Wait();
  }
  return 0;
}

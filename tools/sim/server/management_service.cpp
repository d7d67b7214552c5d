#include "sim/server/management_service.h"

#include <chrono>
#include <thread>
#include <type_traits>

#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/support/sync_stream.h>
#include <spdlog/spdlog.h>

#include "common/serve/sliced_requests.h"
#include "sim/device/call_note.h"

namespace tessadon::sim {
namespace {

std::string Outcome(const pb::StatusResponse& r) { return pb::Status_Name(r.status()); }
std::string Outcome(const pb::DeviceInfoResponse& r) { return pb::Status_Name(r.status()); }
std::string Outcome(const pb::UpgradeResponse& r) {
  return pb::UpgradeResponse_UpgradeCode_Name(r.code());
}
template <typename Response>
std::string Outcome(const Response&) {
  return "OK";
}

// A response's status field for the metrics; null for one without.
template <typename Response>
const char* StatusField(const Response& response) {
  if constexpr (std::is_same_v<Response, pb::StatusResponse> ||
                std::is_same_v<Response, pb::DeviceInfoResponse>) {
    return response.status() == pb::SUCCESS ? "SUCCESS" : "FAILURE";
  } else {
    return nullptr;
  }
}

// What a call that reached the device (no fault injected) adds to the
// metrics beyond its status.
template <std::size_t I>
void CountDeviceCall(const typename Methods::At<I>::Request& request,
                     const typename Methods::At<I>::Response& response,
                     const grpc::Status& status, ServerMetrics* metrics) {
  if constexpr (I == Methods::IndexOf("login")) {
    if (!status.ok() || response.status() != pb::SUCCESS) metrics->LoginFailed();
  } else if constexpr (I == Methods::IndexOf("upgrade")) {
    metrics->UploadReceived(request.binarycontent().size());
  }
}

// Waits out an injected delay, but not past the call's end: a cancelled
// call or a server shutdown ends the wait.
void Delay(grpc::ServerContext* context, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!context->IsCancelled()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(10)));
  }
}

// An injected delay the client no longer waits for: the call must not run.
grpc::Status EndedDuringDelay(grpc::ServerContext* context) {
  if (context->deadline() <= std::chrono::system_clock::now())
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "the deadline passed during an injected delay");
  if (context->IsCancelled())
    return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended during an injected delay");
  return grpc::Status::OK;
}

// Lives as long as gRPC's call: its destructor runs once the status has
// been sent, so a drained call's answer is not cut off by the shutdown.
class HeldCall final : public grpc::experimental::Interceptor {
 public:
  explicit HeldCall(std::atomic<int>* held) : held_(held) { ++*held_; }
  ~HeldCall() override { --*held_; }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  std::atomic<int>* held_;
};

class HeldCallFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit HeldCallFactory(std::atomic<int>* held) : held_(held) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // Only the device's own calls: a reflection stream may stay open.
    static const std::string prefix =
        std::string("/") + pb::DeviceManagment::service_full_name() + "/";
    const char* method = info->method();
    if (method == nullptr || std::string(method).rfind(prefix, 0) != 0) return nullptr;
    return new HeldCall(held_);
  }

 private:
  std::atomic<int>* held_;
};

}  // namespace

ManagementService::ManagementService(Device* device, const FaultPlan* faults,
                                     ConnectionResolver resolve, ServerMetrics* metrics)
    : device_(device), faults_(faults), resolve_(std::move(resolve)), metrics_(metrics) {
  // Upgrade chunks take up to the whole request size: they are parsed from
  // gRPC's slices with room for the content first (sliced_requests.h), in a
  // handler that reads the request as gRPC received it; to the client it is
  // the same unary call.
  constexpr std::size_t kUpgrade = Methods::IndexOf("upgrade");
  using Upgrade = Methods::At<kUpgrade>;
  MarkMethodStreamed(
      static_cast<int>(kUpgrade),
      new grpc::internal::StreamedUnaryHandler<grpc::ByteBuffer, Upgrade::Response>(
          [this](grpc::ServerContext* context, UpgradeStreamer* streamer) {
            Upgrade::Request request;
            const grpc::Status parsed = ReadUpgrade(context, streamer, &request);
            if (!parsed.ok()) return parsed;
            Upgrade::Response response;
            const grpc::Status status = Run<kUpgrade>(context, request, &response);
            if (status.ok()) streamer->Write(response);
            return status;
          }));
}

grpc::Status ManagementService::ReadUpgrade(grpc::ServerContext* context,
                                            UpgradeStreamer* streamer,
                                            pb::UpgradeRequest* request) {
  // Unread, a request stays in gRPC, within its quota; a few at a time are
  // read and parsed, so that many large ones before any login cannot make
  // the device grow without bound.
  constexpr int kReadAtOnce = 4;
  {
    std::unique_lock<std::mutex> lock(reading_mutex_);
    while (reading_ >= kReadAtOnce) {
      if (context->IsCancelled())
        return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended before it was read");
      reading_done_.wait_for(lock, std::chrono::milliseconds(10));
    }
    ++reading_;
  }
  grpc::ByteBuffer received;
  grpc::Status status = streamer->Read(&received)
                            ? tools::ParseSlicedRequest(&received, request,
                                                        request->mutable_binarycontent())
                            : grpc::Status(grpc::StatusCode::INTERNAL, "no request payload");
  {
    std::lock_guard<std::mutex> lock(reading_mutex_);
    --reading_;
  }
  reading_done_.notify_one();
  return status;
}

template <std::size_t I>
grpc::Status ManagementService::Run(grpc::ServerContext* context,
                                    const typename Methods::At<I>::Request& request,
                                    typename Methods::At<I>::Response* response) {
  const auto start = std::chrono::steady_clock::now();
  const std::string peer = context->peer();
  CallNote().clear();
  grpc::Status status;
  bool injected = false;
  // CallCounter counted this call before the check, so that Drain either
  // sees the call or the call sees the drain.
  if (draining_) {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the device is shutting down");
    injected = true;
  } else if (const Fault* fault = faults_->For(static_cast<int>(I))) {
    if (fault->delay.count() > 0) {
      // Tests wait for this line instead of guessing how long arrival takes.
      spdlog::warn("{} peer={} arrived; injected delay of {} ms", Methods::At<I>::kName, peer,
                   fault->delay.count());
      Delay(context, fault->delay);
      status = EndedDuringDelay(context);
      injected = !status.ok();
    }
    if (!injected && fault->code && *fault->code != grpc::StatusCode::OK) {
      status = grpc::Status(*fault->code, "injected fault");
      injected = true;
    }
  }
  if (!injected) {
    const Caller caller{peer, resolve_ ? resolve_(peer) : 0};
    status = device_->Handle<I>(caller, request, response);
  }
  if (metrics_ != nullptr) {
    if (!injected) CountDeviceCall<I>(request, *response, status, metrics_);
    metrics_->Called(I, status, status.ok() ? StatusField(*response) : nullptr);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string outcome = status.ok() ? Outcome(*response)
                                    : StatusCodeName(status.error_code()) + " (" +
                                          status.error_message() + ")";
  const std::string& note = CallNote();
  spdlog::info("{} peer={} outcome={} {:.1f} ms{}{}", Methods::At<I>::kName, peer, outcome, ms,
               note.empty() ? "" : ": ", note);
  return status;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
ManagementService::CallCounter() {
  return std::make_unique<HeldCallFactory>(&held_);
}

bool ManagementService::Drain(std::chrono::steady_clock::time_point until) {
  draining_ = true;
  while (held_ > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#define TESSADON_SIM_INSTANTIATE(index, name, Request, Response)              \
  template grpc::Status ManagementService::Run<index>(grpc::ServerContext*, \
                                                      const Request&, Response*);
DEVMGT_DEVICEMANAGMENT_METHODS(TESSADON_SIM_INSTANTIATE)
#undef TESSADON_SIM_INSTANTIATE

}  // namespace tessadon::sim

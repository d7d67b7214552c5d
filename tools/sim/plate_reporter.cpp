#include "sim/plate_reporter.h"

#include <spdlog/spdlog.h>

#include "gens/devmgt.grpc.pb.h"

namespace tessadon::sim {
namespace {

namespace pb = com::quorvel::tessadon::hisi;

constexpr std::size_t kQueueLimit = 32;
constexpr int kAttempts = 6;
constexpr std::chrono::milliseconds kFirstBackoff(200);
constexpr std::chrono::milliseconds kLongestBackoff(5000);
constexpr std::chrono::seconds kPostDeadline(5);

}  // namespace

PlateReporter::PlateReporter(std::chrono::seconds every, ReportMaker make_report)
    : every_(every), make_report_(std::move(make_report)), thread_([this] { Loop(); }) {}

PlateReporter::~PlateReporter() { Stop(); }

void PlateReporter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    if (in_flight_ != nullptr) in_flight_->TryCancel();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PlateReporter::Connect(const std::string& ip, std::int32_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = ip + ":" + std::to_string(port);
    // Ends the backoff waits in Deliver, so waiting reports try the new server at once. A call
    // already running to the old one is not cancelled.
    ++generation_;
  }
  wake_.notify_all();
}

void PlateReporter::Disconnect() {
  std::unique_lock<std::mutex> lock(mutex_);
  target_.reset();
  queue_.clear();
  ++generation_;
  wake_.notify_all();
  // A post under way ends (delivered or cancelled) before the disconnect
  // counts as done, so that no report reaches the server after it.
  if (in_flight_ != nullptr) in_flight_->TryCancel();
  idle_.wait(lock, [&] { return in_flight_ == nullptr; });
}

void PlateReporter::Post(pb::PlateInfoRequest report) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!target_) return;
    if (queue_.size() >= kQueueLimit) {
      queue_.pop_front();
      spdlog::warn("report queue full: the oldest report was dropped");
    }
    queue_.push_back(std::move(report));
  }
  wake_.notify_all();
}

bool PlateReporter::WaitInterrupted(std::unique_lock<std::mutex>& lock,
                                    std::chrono::steady_clock::time_point until) {
  std::uint64_t generation = generation_;
  wake_.wait_until(lock, until, [&] { return stop_ || generation_ != generation; });
  return generation_ != generation;
}

void PlateReporter::Deliver(std::unique_lock<std::mutex>& lock) {
  const std::string target = *target_;
  const std::uint64_t generation = generation_;
  pb::PlateInfoRequest report = std::move(queue_.front());
  queue_.pop_front();
  auto backoff = kFirstBackoff;
  for (int attempt = 1; attempt <= kAttempts && !stop_ && generation_ == generation; ++attempt) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kPostDeadline);
    // Waits for a connection within the deadline instead of failing at once.
    context.set_wait_for_ready(true);
    in_flight_ = &context;
    lock.unlock();
    if (stub_ == nullptr || channel_target_ != target) {
      grpc::ChannelArguments args;
      args.SetMaxSendMessageSize(-1);
      // A server that comes back is found soon, not after gRPC's long
      // default reconnect backoff.
      args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
      args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
      stub_ = pb::DeviceCommunication::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      channel_target_ = target;
    }
    pb::StatusResponse response;
    grpc::Status status = stub_->post_plate_info(&context, report, &response);
    lock.lock();
    in_flight_ = nullptr;
    idle_.notify_all();
    if (status.ok()) {
      if (response.status() == pb::SUCCESS) {
        spdlog::info("report with {} plate(s) posted to {}", report.plateinfos_size(), target);
      } else {
        spdlog::warn("{} answered FAILURE to a report; not retried", target);
      }
      return;
    }
    spdlog::warn("posting a report to {} failed (attempt {} of {}): {}", target, attempt,
                 kAttempts, status.error_message());
    if (attempt == kAttempts) break;
    if (WaitInterrupted(lock, std::chrono::steady_clock::now() + backoff)) return;
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
  if (!stop_ && generation_ == generation) spdlog::warn("a report to {} was dropped", target);
}

void PlateReporter::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next_periodic = std::chrono::steady_clock::now() + every_;
  while (!stop_) {
    if (target_ && !queue_.empty()) {
      Deliver(lock);
      continue;
    }
    if (every_.count() > 0 && target_ && std::chrono::steady_clock::now() >= next_periodic) {
      next_periodic = std::chrono::steady_clock::now() + every_;
      lock.unlock();
      pb::PlateInfoRequest report;
      bool made = make_report_(&report);
      lock.lock();
      if (made && target_ && queue_.size() < kQueueLimit) queue_.push_back(std::move(report));
      continue;
    }
    if (every_.count() > 0 && target_) {
      wake_.wait_until(lock, next_periodic,
                       [&] { return stop_ || (target_ && !queue_.empty()); });
    } else {
      wake_.wait(lock, [&] { return stop_ || (target_ && !queue_.empty()) ||
                                    (every_.count() > 0 && target_); });
    }
  }
}

}  // namespace tessadon::sim

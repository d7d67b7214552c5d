#include "sim/reports/plate_reporter.h"

#include <spdlog/spdlog.h>

#include "common/text/status_names.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon::sim {
namespace {

namespace pb = com::quorvel::tessadon::hisi;

std::unique_ptr<pb::DeviceCommunication::Stub> NewStub(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  // Each poster on a connection of its own, not one shared by all.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A server that comes back is found soon, not after gRPC's long default
  // reconnect backoff.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return pb::DeviceCommunication::NewStub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
}

}  // namespace

PlateReporter::PlateReporter(ReportQueue* queue, const ReporterOptions& options,
                             ReportMaker make_report)
    : queue_(queue), options_(options), make_report_(std::move(make_report)) {
  for (int i = 0; i < options_.concurrency; ++i) threads_.emplace_back([this] { Poster(); });
  if (options_.every.count() > 0) threads_.emplace_back([this] { Ticker(); });
}

PlateReporter::~PlateReporter() { Stop(); }

void PlateReporter::CancelInFlight() {
  for (grpc::ClientContext* context : in_flight_) context->TryCancel();
}

void PlateReporter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    CancelInFlight();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void PlateReporter::Connect(const std::string& ip, std::int32_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = ip + ":" + std::to_string(port);
  }
  // A new server gets every report at once.
  queue_->ForgetFailures();
  wake_.notify_all();
}

void PlateReporter::Disconnect() {
  std::unique_lock<std::mutex> lock(mutex_);
  target_.reset();
  wake_.notify_all();
  // Posts under way end (delivered or cancelled) before the disconnect
  // counts as done, so that no report reaches the server after it.
  CancelInFlight();
  idle_.wait(lock, [&] { return in_flight_.empty(); });
}

void PlateReporter::Enqueue(const pb::PlateInfoRequest& report) {
  std::string error;
  if (!queue_->Push(report.SerializeAsString(), &error)) {
    spdlog::error("a plate report was not queued: {}", error);
    return;
  }
  // Taken under the lock, so that a poster about to wait sees it.
  std::lock_guard<std::mutex> lock(mutex_);
  wake_.notify_all();
}

void PlateReporter::Post(pb::PlateInfoRequest report) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!target_) return;
  }
  Enqueue(report);
}

void PlateReporter::Deliver(std::unique_lock<std::mutex>& lock, PosterState* poster,
                            std::uint64_t id, const std::string& bytes) {
  pb::PlateInfoRequest report;
  if (!report.ParseFromString(bytes)) {
    spdlog::warn("a queued report is not a plate report; dropped");
    queue_->Discard(id);
    return;
  }
  if (stop_ || !target_ || !queue_->Holds(id)) {
    queue_->Release(id);  // for the next server, or the next start
    return;
  }
  const std::string target = *target_;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + options_.post_deadline);
  // Waits for a connection within the deadline instead of failing at once.
  context.set_wait_for_ready(true);
  in_flight_.insert(&context);
  lock.unlock();
  if (poster->stub == nullptr || poster->target != target) {
    poster->stub = NewStub(target);
    poster->target = target;
  }
  pb::StatusResponse response;
  grpc::Status status = poster->stub->post_plate_info(&context, report, &response);
  lock.lock();
  in_flight_.erase(&context);
  if (in_flight_.empty()) idle_.notify_all();
  if (status.ok() && response.status() == pb::SUCCESS) {
    queue_->Delivered(id);
    spdlog::info("report with {} plate(s) posted to {}", report.plateinfos_size(), target);
    return;
  }
  if (stop_ || !target_) {
    queue_->Release(id);
    return;
  }
  AfterFailure(poster, id, target, status);
}

void PlateReporter::AfterFailure(PosterState* poster, std::uint64_t id, const std::string& target,
                                 const grpc::Status& status) {
  // Answers about this report itself, as opposed to a server that is down
  // or busy, which every report would meet alike.
  const grpc::StatusCode code = status.error_code();
  const bool refused = status.ok() || code == grpc::StatusCode::INVALID_ARGUMENT ||
                       code == grpc::StatusCode::RESOURCE_EXHAUSTED;
  const PostFailures failures = queue_->Failed(id, refused);
  if (refused && failures.refusals >= static_cast<std::uint32_t>(options_.max_refusals)) {
    std::string error;
    if (queue_->MoveAside(id, &error)) {
      spdlog::warn("{} refused a report {} times; moved aside to {}/", target, failures.refusals,
                   ReportQueue::kRefusedFolder);
    } else {
      spdlog::warn("a report refused {} times could not be moved aside: {}", failures.refusals,
                   error);
    }
    return;
  }
  if (status.ok())
    spdlog::warn("{} answered FAILURE to a report (attempt {}); retried", target,
                 failures.attempts);
  else
    spdlog::warn("posting a report to {} failed (attempt {}): {}", target, failures.attempts,
                 tools::StatusCodeName(code));
  // Doubling from the first backoff with each failure of this report.
  auto backoff = options_.first_backoff;
  for (std::uint32_t i = 1; i < failures.attempts && backoff < options_.longest_backoff; ++i)
    backoff *= 2;
  backoff = std::min(backoff, options_.longest_backoff);
  // Spread over the upper half, so that reports are not retried in step.
  std::uniform_int_distribution<long> spread(backoff.count() / 2, backoff.count());
  auto delay = std::chrono::milliseconds(spread(poster->random));
  // A server too slow for the deadline may still be busy with this very
  // report: it gets twice the deadline before the next copy comes.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED)
    delay = std::max(delay, 2 * options_.post_deadline);
  queue_->Defer(id, delay);
  wake_.notify_all();
}

void PlateReporter::Poster() {
  PosterState poster;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    std::uint64_t id = 0;
    std::string bytes;
    if (target_ && queue_->Take(&id, &bytes)) {
      Deliver(lock, &poster, id, bytes);
      continue;
    }
    const std::optional<ReportQueue::Clock::time_point> due =
        target_ ? queue_->NextDue() : std::nullopt;
    if (due) {
      wake_.wait_until(lock, *due);
    } else {
      wake_.wait(lock, [&] { return stop_ || (target_ && queue_->NextDue()); });
    }
  }
}

void PlateReporter::Ticker() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::chrono::steady_clock::now() + options_.every;
  while (!stop_) {
    if (!wake_.wait_until(lock, next, [&] { return stop_; })) {
      next = std::chrono::steady_clock::now() + options_.every;
      if (!target_) continue;
      lock.unlock();
      pb::PlateInfoRequest report;
      if (make_report_(&report)) Enqueue(report);
      lock.lock();
    }
  }
}

}  // namespace tessadon::sim

// The camera side of DeviceCommunication: posters that deliver the reports
// of the disk queue to the management server set by set_managment_server,
// several at once, each on its own connection, retrying with backoff until
// the server answers SUCCESS; and a report of the device's own every
// `every` seconds while a server is set. A report whose post failed waits
// out its own backoff while the reports behind it go, so that none can hold
// up the queue; one the server refuses `max_refusals` times is moved aside.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gens/devmgt.grpc.pb.h"
#include "sim/state/report_queue.h"
#include "sim/reports/report_sink.h"

namespace tessadon::sim {

struct ReporterOptions {
  std::chrono::seconds every{0};  // zero: no periodic reports
  int concurrency = 4;
  std::chrono::milliseconds post_deadline{5000};
  std::chrono::milliseconds first_backoff{200};
  std::chrono::milliseconds longest_backoff{5000};
  int max_refusals = 5;
};

class PlateReporter final : public ReportSink {
 public:
  using ReportMaker = std::function<bool(com::quorvel::tessadon::hisi::PlateInfoRequest*)>;

  // `queue` must outlive the reporter.
  PlateReporter(ReportQueue* queue, const ReporterOptions& options, ReportMaker make_report);
  ~PlateReporter() override;

  void Connect(const std::string& ip, std::int32_t port) override;
  // Returns once no post is under way any more; the queue is kept.
  void Disconnect() override;
  // Returns once the report is on disk (or could not be stored).
  void Post(com::quorvel::tessadon::hisi::PlateInfoRequest report) override;

  // Ends the threads; posts under way are cancelled and stay queued.
  void Stop();

 private:
  // What each poster keeps for itself: its connection and its dice.
  struct PosterState {
    std::string target;
    std::unique_ptr<com::quorvel::tessadon::hisi::DeviceCommunication::Stub> stub;
    std::mt19937 random{std::random_device{}()};
  };

  void Poster();
  void Ticker();
  // Posts one taken report once: delivered, or given back to the queue to
  // wait out its backoff, or moved aside.
  void Deliver(std::unique_lock<std::mutex>& lock, PosterState* poster, std::uint64_t id,
               const std::string& bytes);
  // After a failed post of `id` with `status` (OK: the server answered
  // FAILURE).
  void AfterFailure(PosterState* poster, std::uint64_t id, const std::string& target,
                    const grpc::Status& status);
  void Enqueue(const com::quorvel::tessadon::hisi::PlateInfoRequest& report);
  void CancelInFlight();

  ReportQueue* const queue_;
  const ReporterOptions options_;
  ReportMaker make_report_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // in_flight_ became empty
  bool stop_ = false;
  std::optional<std::string> target_;
  std::set<grpc::ClientContext*> in_flight_;
  std::vector<std::thread> threads_;
};

}  // namespace tessadon::sim

// The camera side of DeviceCommunication: a thread that posts queued plate
// reports to the management server, retrying failed posts with backoff, and
// makes a report of its own every `every` seconds while a server is set.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gens/devmgt.grpc.pb.h"
#include "sim/report_sink.h"

namespace tessadon::sim {

class PlateReporter final : public ReportSink {
 public:
  using ReportMaker = std::function<bool(com::quorvel::tessadon::hisi::PlateInfoRequest*)>;

  // `every` zero: no periodic reports.
  PlateReporter(std::chrono::seconds every, ReportMaker make_report);
  ~PlateReporter() override;

  void Connect(const std::string& ip, std::int32_t port) override;
  // Returns once no post is under way any more.
  void Disconnect() override;
  void Post(com::quorvel::tessadon::hisi::PlateInfoRequest report) override;

  // Ends the thread; an in-flight post is cancelled.
  void Stop();

 private:
  void Loop();
  // Waits until `until`, a stop or a change of server; true if it was a change.
  bool WaitInterrupted(std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point until);
  void Deliver(std::unique_lock<std::mutex>& lock);

  const std::chrono::seconds every_;
  ReportMaker make_report_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // in_flight_ became null
  bool stop_ = false;
  std::optional<std::string> target_;
  std::uint64_t generation_ = 0;  // advanced on every change of server
  std::deque<com::quorvel::tessadon::hisi::PlateInfoRequest> queue_;
  grpc::ClientContext* in_flight_ = nullptr;
  // Used by the reporter thread only: one connection per server.
  std::string channel_target_;
  std::unique_ptr<com::quorvel::tessadon::hisi::DeviceCommunication::Stub> stub_;
  std::thread thread_;
};

}  // namespace tessadon::sim

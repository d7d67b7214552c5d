/*
 * Registers the simulator's metrics and feeds them in two ways. Calls are pushed:
 * ManagementService::Run reports each finished call to Called, which increments a counter chosen
 * by method and outcome. Queue figures are pulled: WatchQueue registers callbacks that read the
 * report queue whenever the registry asks for a value. Called may run on many threads at once, so
 * its cached counter pointers are atomics.
 */
#include "sim/server/server_metrics.h"

#include <cstring>
#include <string>

#include "common/text/status_names.h"

namespace tessadon::sim {

namespace metrics = tools::metrics;

namespace {

// Looks the series up in the family on first use and keeps its address in the cache slot, so the
// family must keep the counter in place. The release store pairs with the acquire load: a thread
// that sees the pointer also sees the finished counter behind it.
metrics::Counter& Series(std::atomic<metrics::Counter*>* cached,
                         metrics::Family<metrics::Counter>& family,
                         const std::vector<std::string>& labels) {
  metrics::Counter* counter = cached->load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Two threads may look it up at once: both find the same series.
    counter = &family.With(labels);
    cached->store(counter, std::memory_order_release);
  }
  return *counter;
}

}  // namespace

ServerMetrics::ServerMetrics(metrics::Registry* registry)
    : registry_(registry),
      calls_(registry->AddCounterFamily("tessadon_sim_calls_total",
                                        "DeviceManagment calls answered, by method and gRPC "
                                        "status code",
                                        {"method", "code"})),
      statuses_(registry->AddCounterFamily(
          "tessadon_sim_call_statuses_total",
          "Calls answered OK whose response has a status field, by method and that status "
          "(SUCCESS or FAILURE)",
          {"method", "status"})),
      login_failures_(registry->AddCounter(
          "tessadon_sim_login_failures_total",
          "Logins the device refused: wrong user or password, throttled, or no user set up")),
      upload_bytes_(registry->AddCounter("tessadon_sim_upload_received_bytes_total",
                                         "Bytes of upgrade content that reached the device")) {}

void ServerMetrics::Called(std::size_t index, const grpc::Status& status,
                           const char* response_status) {
  if (index >= Methods::kCount) return;
  const int code = static_cast<int>(status.error_code());
  // A code outside the table counts as UNKNOWN. The slot picks both the cache entry and the label,
  // so the two cannot disagree: a code of -1 lands in slot 2 and is labelled as 2.
  const std::size_t slot = code >= 0 && code < static_cast<int>(kCodes)
                               ? static_cast<std::size_t>(code)
                               : static_cast<std::size_t>(grpc::StatusCode::UNKNOWN);
  const std::string method = Methods::kNames[index];
  Series(&by_code_[index][slot], calls_, {method, tools::StatusCodeName(static_cast<int>(slot))})
      .Increment();
  if (status.ok() && response_status != nullptr) {
    // Any text other than "SUCCESS" counts as FAILURE, which keeps the label to two values.
    const std::size_t which = std::strcmp(response_status, "SUCCESS") == 0 ? 0 : 1;
    Series(&by_status_[index][which], statuses_, {method, which == 0 ? "SUCCESS" : "FAILURE"})
        .Increment();
  }
}

// The callbacks keep the bare queue pointer, so the queue must live as long as the registry may
// call them.
void ServerMetrics::WatchQueue(const ReportQueue* queue) {
  const ReportCounts start = queue->counts();
  registry_->AddCallbackGauge("tessadon_sim_report_queue_reports",
                              "Plate reports waiting in the queue for the management server",
                              [queue] { return static_cast<double>(queue->counts().queued); });
  registry_->AddCallbackGauge(
      "tessadon_sim_report_queue_bytes", "Bytes of the plate reports waiting in the queue",
      [queue] { return static_cast<double>(queue->counts().queued_bytes); });
  const struct {
    const char* name;
    const char* help;
    std::uint64_t ReportCounts::*count;
  } kCounts[] = {
      {"tessadon_sim_reports_delivered_total", "Plate reports the management server took",
       &ReportCounts::delivered},
      {"tessadon_sim_reports_retried_total", "Posts of plate reports tried again after a failure",
       &ReportCounts::retried},
      {"tessadon_sim_reports_dropped_total",
       "Plate reports dropped unsent (to make room, or not postable)", &ReportCounts::dropped},
      {"tessadon_sim_reports_refused_total",
       "Plate reports the server kept refusing, moved aside to reports/refused/",
       &ReportCounts::refused},
  };
  for (const auto& c : kCounts) {
    // Counters start from zero at this call: with 40 delivered now and 43 later, the callback
    // gives 3. The subtraction is unsigned, so the queue's totals must never fall below this
    // starting value. Both values are captured by copy because the loop's locals are gone when the
    // callback runs.
    const std::uint64_t before = start.*(c.count);
    const auto member = c.count;
    registry_->AddCallbackCounter(c.name, c.help, [queue, before, member] {
      return static_cast<double>(queue->counts().*member - before);
    });
  }
}

}  // namespace tessadon::sim

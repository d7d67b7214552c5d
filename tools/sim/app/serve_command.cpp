// tessadon-sim serve: the device's DeviceManagment service run by the shared
// serve loop, with the simulator's own steps as its hooks.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/connections/connection_limit.h"
#include "common/metrics/grpc_connections.h"
#include "common/metrics/metrics_endpoint.h"
#include "common/metrics/registry.h"
#include "common/serve/library_logs.h"
#include "common/serve/serve_loop.h"
#include "reflection/reflection_service.h"
#include "sim/app/commands.h"
#include "sim/server/connection_ids.h"
#include "sim/device/device.h"
#include "sim/server/fault_plan.h"
#include "sim/server/management_service.h"
#include "sim/server/server_metrics.h"
#include "sim/reports/plate_reporter.h"

namespace tessadon::sim {
namespace {

// gRPC's and Protocol Buffers' own lines go through the same logger, so
// that nothing unformatted reaches stderr.
void SetUpLogging(const std::string& level) {
  auto logger = spdlog::stderr_color_mt("tessadon-sim");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
  logger->set_level(spdlog::level::from_str(level));
  spdlog::set_default_logger(logger);
  tools::RouteGrpcLog(logger);
  tools::RouteProtobufLog();
}

void PrintError(const std::string& message) {
  std::fprintf(stderr, "tessadon-sim: %s\n", message.c_str());
}

// The reporter is the device's report sink for as long as this lives.
class AttachedSink {
 public:
  AttachedSink(Device* device, ReportSink* sink) : device_(device) {
    device_->AttachReportSink(sink);
  }
  ~AttachedSink() { device_->AttachReportSink(nullptr); }
  AttachedSink(const AttachedSink&) = delete;
  AttachedSink& operator=(const AttachedSink&) = delete;

 private:
  Device* device_;
};

// How long a connection may go without a session before it may be dropped
// for room: a client connects, shakes hands (TLS too) and logs in (the
// password check takes tens of milliseconds) well within it, even on a busy
// device, and a flood of connections that never log in locks others out no
// longer than that.
constexpr std::chrono::seconds kLoginGrace{2};

// Sessions are tied to the server's connections for as long as this lives,
// and connections without one give way when descriptors run short.
class TiedSessions {
 public:
  TiedSessions(Device* device, ConnectionIds* ids, std::atomic<ConnectionIds*>* published)
      : device_(device), published_(published) {
    device_->SetConnectionCheck([ids](std::int64_t id) { return ids->Alive(id); });
    *published_ = ids;
    // By the peer's address and port: the limit must not ask gRPC.
    tools::DropConnectionsThatMayGo(
        kLoginGrace,
        [device](int fd) {
          const std::string endpoint = SocketEndpoint(fd);
          return !endpoint.empty() && !device->MayHoldSession(endpoint);
        },
        "connections that have not logged in");
  }
  ~TiedSessions() {
    tools::DropConnectionsThatMayGo(std::chrono::milliseconds(0), nullptr, "");
    *published_ = nullptr;
    device_->SetConnectionCheck(nullptr);
  }
  TiedSessions(const TiedSessions&) = delete;
  TiedSessions& operator=(const TiedSessions&) = delete;

 private:
  Device* device_;
  std::atomic<ConnectionIds*>* published_;
};

// The simulator's steps of the serve loop: the device opened, its reporter
// attached, its service registered with the call counter, and the calls
// drained until their answers are sent.
class DeviceServer final : public tools::ServeHooks {
 public:
  DeviceServer(const ServeOptions& options, const FaultPlan* faults)
      : o_(options), faults_(faults) {}

  void Error(const std::string& message) override { PrintError(message); }
  void Warning(const std::string& message) override { spdlog::warn("{}", message); }

  bool Prepare(std::string* error) override {
    if (!OpenDevice(error) || !StartReporter(error)) return false;
    if (!o_.metrics.empty()) {
      metrics_.emplace(&registry_);
      metrics_->WatchQueue(report_queue_.get());
    }
    return true;
  }

  void Register(grpc::ServerBuilder* builder) override {
    service_ = std::make_unique<ManagementService>(
        device_.get(), faults_, [this](const std::string& peer) {
          // Calls before the server runs have no connection.
          ConnectionIds* known = connections_.load();
          return known != nullptr ? known->Resolve(peer) : std::int64_t{0};
        },
        metrics_ ? &*metrics_ : nullptr);
    // Large upgrade chunks arrive without waiting for the flow-control
    // window to grow round trip by round trip.
    builder->AddChannelArgument(
        GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
        static_cast<int>(std::min<std::uint64_t>(o_.max_request_bytes, 16u << 20)));
    builder->RegisterService(service_.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
    counters.push_back(service_->CallCounter());
    builder->experimental().SetInterceptorCreators(std::move(counters));
  }

  bool RegisterReflection(grpc::ServerBuilder* builder, std::string* error) override {
    reflection_ = reflection::MakeToolReflection(
        {com::quorvel::tessadon::hisi::DeviceManagment::service_full_name()}, error);
    if (reflection_ == nullptr) return false;
    reflection_->RegisterWith(builder);
    return true;
  }

  bool Started(grpc::Server* /*server*/, std::string* error) override {
    ids_.emplace();
    if (!ids_->ok()) {
      *error = "gRPC does not list the server's connections (channelz), so sessions cannot be "
               "tied to them";
      return false;
    }
    tied_.emplace(device_.get(), &*ids_, &connections_);
    return StartMetrics(error);
  }

  // Whatever the log level: scripts wait for this line.
  void Announce(const std::string& bound) override {
    std::fprintf(stderr, "listening on %s%s\n", bound.c_str(), o_.tls_cert.empty() ? "" : " (TLS)");
  }

  void Note(const std::string& message) override { spdlog::info("{}", message); }

  void Stopping(int signal) override {
    spdlog::info("signal {}: stopping, in-flight calls have {} s", signal, o_.grace_seconds);
  }

  std::optional<bool> Drain(std::chrono::steady_clock::time_point deadline) override {
    return service_->Drain(deadline);
  }

  void Stopped() override {
    tied_.reset();
    attached_.reset();
    reporter_->Stop();
    spdlog::info("stopped");
  }

 private:
  bool OpenDevice(std::string* error) {
    device_ = Device::Open(o_.device, error);
    if (device_ == nullptr) return false;
    if (!device_->has_credentials())
      spdlog::warn("no user is set up in {}: every login fails until `tessadon-sim init`",
                   o_.device.state_dir.string());
    return true;
  }

  bool StartReporter(std::string* error) {
    report_queue_ = device_->OpenReportQueue(o_.report_queue_bytes, error);
    if (report_queue_ == nullptr) return false;
    ReporterOptions reporting;
    reporting.every = std::chrono::seconds(o_.report_every_seconds);
    reporting.concurrency = o_.report_concurrency;
    reporting.post_deadline = std::chrono::milliseconds(o_.report_deadline_ms);
    reporting.max_refusals = o_.report_max_refusals;
    Device* device = device_.get();
    reporter_ = std::make_unique<PlateReporter>(
        report_queue_.get(), reporting,
        [device](com::quorvel::tessadon::hisi::PlateInfoRequest* report) {
          std::string error;
          if (device->MakeReport(report, &error)) return true;
          spdlog::error("cannot make a plate report: {}", error);
          return false;
        });
    attached_.emplace(device_.get(), reporter_.get());
    return true;
  }

  // Once the server runs, since the connections gauge reads its sockets.
  bool StartMetrics(std::string* error) {
    if (!metrics_) return true;
    open_connections_.emplace();
    registry_.AddCallbackGauge("tessadon_sim_open_connections",
                               "Client connections open to the device now",
                               [this] { return static_cast<double>(open_connections_->Open()); });
    endpoint_ = tools::metrics::MetricsEndpoint::Start(o_.metrics, &registry_, error);
    if (endpoint_ == nullptr) return false;
    // Whatever the log level, like the listening line: tests read it.
    std::fprintf(stderr, "metrics on %s\n", endpoint_->bound().c_str());
    return true;
  }

  const ServeOptions& o_;
  const FaultPlan* faults_;
  tools::metrics::Registry registry_;
  std::optional<ServerMetrics> metrics_;
  std::optional<tools::metrics::ServerConnections> open_connections_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<ReportQueue> report_queue_;
  std::unique_ptr<PlateReporter> reporter_;
  std::optional<AttachedSink> attached_;
  std::atomic<ConnectionIds*> connections_{nullptr};
  std::optional<ConnectionIds> ids_;
  std::unique_ptr<ManagementService> service_;
  std::unique_ptr<reflection::ReflectionServices> reflection_;
  std::optional<TiedSessions> tied_;
  // Scrapes read the queue, the registry and the connections: it stops
  // first.
  std::unique_ptr<tools::metrics::MetricsEndpoint> endpoint_;
};

tools::ServeLoopOptions LoopOptions(const ServeOptions& o) {
  tools::ServeLoopOptions loop;
  loop.address = o.listen;
  loop.tls = {o.client_ca, o.tls_cert, o.tls_key};
  loop.max_request_bytes = o.max_request_bytes;
  loop.ready_file = o.ready_file;
  loop.reflection = !o.no_reflection;
  loop.health_checking = true;
  loop.grace = std::chrono::seconds(o.grace_seconds);
  loop.max_connections = o.max_connections;
  return loop;
}

}  // namespace

int RunServe(const ServeOptions& o) {
  SetUpLogging(o.log_level);
  FaultPlan faults;
  std::string error;
  for (const std::string& fault : o.faults) {
    if (!faults.Add(fault, &error)) {
      PrintError(error);
      return kExitUsage;
    }
  }
  DeviceServer server(o, &faults);
  return tools::RunServeLoop(LoopOptions(o), &server) ? kExitOk : kExitFailure;
}

}  // namespace tessadon::sim

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/serve/grpc_server_setup.h"
#include "common/serve/large_messages.h"
#include "common/serve/library_logs.h"
#include "common/serve/server_process.h"
#include "common/crypto/tls_files.h"
#include "reflection/reflection_service.h"
#include "sim/app/commands.h"
#include "sim/server/connection_ids.h"
#include "sim/server/connection_limit.h"
#include "sim/device/device.h"
#include "sim/server/fault_plan.h"
#include "sim/server/management_service.h"
#include "sim/reports/plate_reporter.h"

namespace tessadon::sim {
namespace {

bool IsUnixAddress(const std::string& address) {
  return address.rfind("unix:", 0) == 0 || address.rfind("unix-abstract:", 0) == 0;
}

// gRPC replaces a unix socket file that exists, so a second simulator
// would silently take the path over from a running one.
bool UnixSocketServed(const std::string& address) {
  if (address.rfind("unix:", 0) != 0) return false;
  std::string path = address.substr(5);
  if (path.rfind("//", 0) == 0) path = path.substr(2);
  sockaddr_un un{};
  if (path.empty() || path.size() >= sizeof un.sun_path) return false;
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
  ::close(fd);
  return served;
}

// Descriptors kept free of connections: state files, uploads, the report
// channel, gRPC's own.
constexpr int kReservedDescriptors = 64;

// Raises the soft open-file limit to the hard one, since every connection
// takes a descriptor; the limit that holds afterwards.
int RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

// The lowest descriptor number that is free, which the kernel hands out
// next: how many the process holds, give or take a gap.
int LowestFreeDescriptor() {
  int fd = ::dup(STDERR_FILENO);
  if (fd < 0) return INT_MAX;
  ::close(fd);
  return fd;
}

// What gRPC may hold for calls being read: the largest request and some
// room, so that many large requests before any login cannot make the
// device grow without bound. Beyond it gRPC cancels streams with
// RESOURCE_EXHAUSTED; clients upload in chunks well below the limit.
std::uint64_t RequestMemoryQuota(std::uint64_t max_request_bytes) {
  return max_request_bytes + (32ull << 20);
}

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

}  // namespace

int RunServe(const ServeOptions& o) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the wait below.
  const sigset_t stop_signals = tools::BlockStopSignals();
  std::string error;
  // Past RLIMIT_FSIZE a write then fails with EFBIG, which the store answers
  // as out of space, instead of the signal ending the device.
  if (!tools::PrepareServerProcess(&error)) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  tools::KeepLargeMessageMemory(o.max_request_bytes);

  SetUpLogging(o.log_level);
  FaultPlan faults;
  for (const std::string& fault : o.faults) {
    if (!faults.Add(fault, &error)) {
      std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  tools::TlsPem tls;
  if (!o.tls_cert.empty() &&
      !tools::LoadTlsFiles({o.client_ca, o.tls_cert, o.tls_key}, &tls, &error)) {
    std::fprintf(stderr, "tessadon-sim: bad TLS files: %s\n", error.c_str());
    return kExitFailure;
  }

  std::unique_ptr<Device> device = Device::Open(o.device, &error);
  if (device == nullptr) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!device->has_credentials())
    spdlog::warn("no user is set up in {}: every login fails until `tessadon-sim init`",
                 o.device.state_dir.string());

  std::unique_ptr<ReportQueue> report_queue = device->OpenReportQueue(o.report_queue_bytes, &error);
  if (report_queue == nullptr) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  ReporterOptions reporting;
  reporting.every = std::chrono::seconds(o.report_every_seconds);
  reporting.concurrency = o.report_concurrency;
  reporting.post_deadline = std::chrono::milliseconds(o.report_deadline_ms);
  Device* device_ptr = device.get();
  PlateReporter reporter(report_queue.get(), reporting,
                         [device_ptr](com::quorvel::tessadon::hisi::PlateInfoRequest* report) {
                           std::string error;
                           if (device_ptr->MakeReport(report, &error)) return true;
                           spdlog::error("cannot make a plate report: {}", error);
                           return false;
                         });
  device->AttachReportSink(&reporter);

  const int file_limit = RaiseFileLimit();
  if (file_limit - kReservedDescriptors - LowestFreeDescriptor() < 1) {
    std::fprintf(stderr,
                 "tessadon-sim: the open-file limit of %d leaves no room for connections; "
                 "raise it (ulimit -n)\n",
                 file_limit);
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }
  // Until the server has made its own descriptors, the limit of the process.
  LimitConnections(file_limit - kReservedDescriptors, file_limit - kReservedDescriptors);

  if (UnixSocketServed(o.listen)) {
    std::fprintf(stderr, "tessadon-sim: cannot serve on %s: another server is serving there\n",
                 o.listen.c_str());
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }

  // Filled in once the server runs; calls before that have no connection.
  std::optional<ConnectionIds> ids;
  std::atomic<ConnectionIds*> connections{nullptr};
  ManagementService service(device.get(), &faults, [&connections](const std::string& peer) {
    ConnectionIds* known = connections.load();
    return known != nullptr ? known->Resolve(peer) : std::int64_t{0};
  });
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(o.listen, tools::MakeServerCredentials(tls), &port);
  tools::ServeExclusively(&builder);
  builder.SetMaxReceiveMessageSize(static_cast<int>(o.max_request_bytes));
  // Large upgrade chunks arrive without waiting for the flow-control window
  // to grow round trip by round trip.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
                             static_cast<int>(std::min<std::uint64_t>(o.max_request_bytes,
                                                                      16u << 20)));
  // Requests are read whole before any handler (and login check) sees
  // them: the quota holds what many large ones at once take.
  grpc::ResourceQuota quota("tessadon-sim");
  quota.Resize(static_cast<std::size_t>(RequestMemoryQuota(o.max_request_bytes)));
  builder.SetResourceQuota(quota);
  builder.RegisterService(&service);
  {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
    counters.push_back(service.CallCounter());
    builder.experimental().SetInterceptorCreators(std::move(counters));
  }
  std::unique_ptr<reflection::ReflectionServices> reflection_services;
  if (!o.no_reflection) {
    reflection_services = reflection::MakeToolReflection(
        {com::quorvel::tessadon::hisi::DeviceManagment::service_full_name()}, &error);
    if (reflection_services == nullptr) {
      std::fprintf(stderr, "tessadon-sim: the built-in schema does not read: %s\n",
                   error.c_str());
      device->AttachReportSink(nullptr);
      return kExitFailure;
    }
    reflection_services->RegisterWith(&builder);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    const std::string why = tools::BindFailure(o.listen);
    std::fprintf(stderr, "tessadon-sim: cannot serve on %s%s%s\n", o.listen.c_str(),
                 why.empty() ? "" : ": ", why.c_str());
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }
  const int lowest = LowestFreeDescriptor();
  const int room = std::max(file_limit - kReservedDescriptors - lowest, 1);
  int max_connections = o.max_connections == 0 ? room : o.max_connections;
  if (max_connections > room) {
    spdlog::warn("--max-connections {}: the open-file limit of {} leaves room for {}",
                 max_connections, file_limit, room);
    max_connections = room;
  }
  LimitConnections(lowest + max_connections, max_connections);
  spdlog::info("at most {} connections at once (open-file limit {})", max_connections, file_limit);
  ids.emplace();
  if (!ids->ok()) {
    std::fprintf(stderr, "tessadon-sim: gRPC does not list the server's connections (channelz), "
                         "so sessions cannot be tied to them\n");
    server->Shutdown(std::chrono::system_clock::now());
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }
  device->SetConnectionCheck([&ids](std::int64_t id) { return ids->Alive(id); });
  connections = &*ids;

  const std::string bound = IsUnixAddress(o.listen) ? o.listen : tools::BoundAddress(o.listen, port);
  // Whatever the log level: scripts wait for this line.
  std::fprintf(stderr, "listening on %s%s\n", bound.c_str(), o.tls_cert.empty() ? "" : " (TLS)");
  if ((!o.ready_file.empty() && !tools::WriteReadyFile(o.ready_file, bound, &error)) ||
      !tools::NotifyReady(bound, &error)) {
    spdlog::error("{}", error);
    server->Shutdown(std::chrono::system_clock::now());
    connections = nullptr;
    device->SetConnectionCheck(nullptr);
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }

  const int signal_number = tools::WaitForStopSignal(stop_signals);
  if (!tools::NotifyStopping(&error)) spdlog::warn("{}", error);
  spdlog::info("signal {}: stopping, in-flight calls have {} s", signal_number, o.grace_seconds);
  // gRPC's own shutdown also waits for idle client connections to go away,
  // so the calls are drained first and the server is then closed at once.
  if (auto* health = server->GetHealthCheckService()) health->SetServingStatus(false);
  if (!service.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(o.grace_seconds)))
    spdlog::warn("calls still running after {} s are cancelled", o.grace_seconds);
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  connections = nullptr;
  device->SetConnectionCheck(nullptr);
  device->AttachReportSink(nullptr);
  reporter.Stop();
  spdlog::info("stopped");
  return kExitOk;
}

}  // namespace tessadon::sim

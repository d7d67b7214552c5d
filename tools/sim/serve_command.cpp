#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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
#include <optional>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/file_io.h"
#include "common/secret_input.h"
#include "sim/commands.h"
#include "sim/connection_ids.h"
#include "sim/device.h"
#include "sim/fault_plan.h"
#include "sim/management_service.h"
#include "sim/plate_reporter.h"

namespace tessadon::sim {
namespace {

struct TlsFiles {
  std::string cert, key, client_ca;
};

// Reads and checks the PEM files up front, so that a bad file is reported
// by name instead of as a server that does not start.
bool LoadTls(const ServeOptions& o, TlsFiles* tls, std::string* error) {
  if (!tools::ReadFile(o.tls_cert, &tls->cert, error) ||
      !tools::ReadFile(o.tls_key, &tls->key, error) ||
      (!o.client_ca.empty() && !tools::ReadFile(o.client_ca, &tls->client_ca, error)))
    return false;
  BIO* cert_bio = BIO_new_mem_buf(tls->cert.data(), static_cast<int>(tls->cert.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(tls->key.data(), static_cast<int>(tls->key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = true;
  if (cert == nullptr) {
    *error = o.tls_cert + " holds no PEM certificate";
    ok = false;
  } else if (key == nullptr) {
    *error = o.tls_key + " holds no PEM private key";
    ok = false;
  } else if (X509_check_private_key(cert, key) != 1) {
    *error = o.tls_key + " is not the key of " + o.tls_cert;
    ok = false;
  }
  if (ok && !o.client_ca.empty()) {
    BIO* ca_bio = BIO_new_mem_buf(tls->client_ca.data(), static_cast<int>(tls->client_ca.size()));
    X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
    if (ca == nullptr) {
      *error = o.client_ca + " holds no PEM certificate";
      ok = false;
    }
    X509_free(ca);
    BIO_free(ca_bio);
  }
  EVP_PKEY_free(key);
  BIO_free(key_bio);
  X509_free(cert);
  BIO_free(cert_bio);
  return ok;
}

std::shared_ptr<grpc::ServerCredentials> ServerCredentialsFor(const ServeOptions& o, TlsFiles* tls) {
  if (o.tls_cert.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl(
      o.client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                          : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_key_cert_pairs.push_back({tls->key, tls->cert});
  ssl.pem_root_certs = tls->client_ca;
  tools::WipeSecret(&tls->key);
  auto credentials = grpc::SslServerCredentials(ssl);
  tools::WipeSecret(&ssl.pem_key_cert_pairs.front().private_key);
  return credentials;
}

bool IsUnixAddress(const std::string& address) {
  return address.rfind("unix:", 0) == 0 || address.rfind("unix-abstract:", 0) == 0;
}

// The host part of ADDR (HOST:PORT, [V6]:PORT).
std::string HostOf(const std::string& address) {
  std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// Why ADDRESS cannot be served on, found by binding it the way gRPC would;
// "" when that works (gRPC failed for a reason of its own).
std::string WhyNotBindable(const std::string& address) {
  if (IsUnixAddress(address)) return "";
  std::string host = HostOf(address);
  const std::string port = address.substr(std::min(address.size(), host.size() + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0)
    return ::gai_strerror(rc);
  std::string why;
  for (addrinfo* a = found; a != nullptr && why.empty(); a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return why;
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

void SetUpLogging(const std::string& level) {
  auto logger = spdlog::stderr_color_mt("tessadon-sim");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
  logger->set_level(spdlog::level::from_str(level));
  spdlog::set_default_logger(logger);
}

}  // namespace

int RunServe(const ServeOptions& o) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Past RLIMIT_FSIZE a write fails with EFBIG, which the store answers
  // as out of space, instead of the signal ending the device.
  ::signal(SIGXFSZ, SIG_IGN);

  SetUpLogging(o.log_level);
  FaultPlan faults;
  std::string error;
  for (const std::string& fault : o.faults) {
    if (!faults.Add(fault, &error)) {
      std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  TlsFiles tls;
  if (!o.tls_cert.empty() && !LoadTls(o, &tls, &error)) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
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

  Device* device_ptr = device.get();
  PlateReporter reporter(std::chrono::seconds(o.report_every_seconds),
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
  builder.AddListeningPort(o.listen, ServerCredentialsFor(o, &tls), &port);
  // A second server on a port in use must fail, not share the port with
  // this one and take half of its connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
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
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    const std::string why = WhyNotBindable(o.listen);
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

  const std::string bound =
      IsUnixAddress(o.listen) ? o.listen : HostOf(o.listen) + ":" + std::to_string(port);
  // Whatever the log level: scripts wait for this line.
  std::fprintf(stderr, "listening on %s%s\n", bound.c_str(), o.tls_cert.empty() ? "" : " (TLS)");
  if (!o.ready_file.empty() &&
      !tools::WriteFileDurably(o.ready_file, bound + "\n", 0644, &error)) {
    spdlog::error("{}", error);
    server->Shutdown(std::chrono::system_clock::now());
    connections = nullptr;
    device->SetConnectionCheck(nullptr);
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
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

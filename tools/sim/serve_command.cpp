#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/file_io.h"
#include "common/secret_input.h"
#include "sim/commands.h"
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

// The host part of ADDR (HOST:PORT, [V6]:PORT).
std::string HostOf(const std::string& address) {
  std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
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

  ManagementService service(device.get(), &faults);
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(o.listen, ServerCredentialsFor(o, &tls), &port);
  builder.SetMaxReceiveMessageSize(static_cast<int>(o.max_request_bytes));
  // Large upgrade chunks arrive without waiting for the flow-control window
  // to grow round trip by round trip.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
                             static_cast<int>(std::min<std::uint64_t>(o.max_request_bytes,
                                                                      16u << 20)));
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "tessadon-sim: cannot serve on %s\n", o.listen.c_str());
    device->AttachReportSink(nullptr);
    return kExitFailure;
  }
  const std::string bound = HostOf(o.listen) + ":" + std::to_string(port);
  // Whatever the log level: scripts wait for this line.
  std::fprintf(stderr, "listening on %s%s\n", bound.c_str(), o.tls_cert.empty() ? "" : " (TLS)");
  if (!o.ready_file.empty() &&
      !tools::WriteFileDurably(o.ready_file, bound + "\n", 0644, &error)) {
    spdlog::error("{}", error);
    server->Shutdown();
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
  device->AttachReportSink(nullptr);
  reporter.Stop();
  spdlog::info("stopped");
  return kExitOk;
}

}  // namespace tessadon::sim

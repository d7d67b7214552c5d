#include "common/metrics/metrics_endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/metrics/registry.h"
#include "common/text/host_port.h"

namespace tessadon::tools::metrics {
namespace {

// A scrape is a few requests a minute: two threads are plenty, and a
// client that stalls is let go soon.
constexpr std::size_t kThreads = 2;
constexpr time_t kTimeoutSeconds = 5;

// HOST and PORT of a checked HOST:PORT or [IPV6]:PORT; false for gRPC's
// scheme forms, which CheckHostPort passes on but HTTP cannot serve.
bool SplitHostPort(const std::string& address, std::string* host, int* port, std::string* error) {
  const std::string expected = "'" + address + "' is no TCP address; expected HOST:PORT, e.g. "
                               "127.0.0.1:9464";
  if (!CheckHostPort(address, true, error)) return false;
  const std::size_t colon = address.rfind(':');
  const std::string port_text = address.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    *error = expected;
    return false;
  }
  *host = address.substr(0, colon);
  if (!host->empty() && host->front() == '[') {
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    *error = expected;
    return false;
  }
  *port = std::stoi(port_text);
  return true;
}

}  // namespace

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address,
                                                        const Registry* registry,
                                                        std::string* error) {
  std::string host;
  int port = 0;
  std::string why;
  if (!SplitHostPort(address, &host, &port, &why)) {
    *error = "cannot serve metrics on " + address + ": " + why;
    return nullptr;
  }
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
  endpoint->server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *endpoint->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // The library's default also sets SO_REUSEPORT, with which a second
  // process would share the port instead of failing to bind.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(kTimeoutSeconds);
  server.set_write_timeout(kTimeoutSeconds);
  server.set_keep_alive_timeout(kTimeoutSeconds);
  server.set_payload_max_length(4096);
  server.Get("/metrics", [registry](const httplib::Request&, httplib::Response& response) {
    response.set_content(registry->Expose(), kExpositionContentType);
  });
  // Before any body is read, so that a POST without one is 405 as well.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/metrics" || request.method == "GET" || request.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });

  errno = 0;
  const bool bound =
      port == 0 ? (port = server.bind_to_any_port(host)) > 0 : server.bind_to_port(host, port);
  if (!bound) {
    *error = "cannot serve metrics on " + address +
             (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return nullptr;
  }
  const bool v6 = host.find(':') != std::string::npos;
  endpoint->bound_ = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  endpoint->thread_ = std::thread([&server] { server.listen_after_bind(); });
  // stop() before the loop runs would be lost, and the thread never joined.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
  if (server_ == nullptr) return;
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace tessadon::tools::metrics

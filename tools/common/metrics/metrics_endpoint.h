// The HTTP endpoint of --metrics: GET /metrics answers the registry's text
// (registry.h); any other path is 404, any other method on it 405.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tessadon::tools::metrics {

class Registry;

class MetricsEndpoint {
 public:
  // Binds `address` (HOST:PORT or [IPV6]:PORT, port 0: any free port) and
  // serves on a thread of its own until destroyed; nullptr with *error when
  // the address is no TCP address or cannot be bound. `registry` must
  // outlive the endpoint.
  static std::unique_ptr<MetricsEndpoint> Start(const std::string& address,
                                                const Registry* registry, std::string* error);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // HOST:PORT with the port bound, for the "metrics on" line.
  const std::string& bound() const { return bound_; }

 private:
  MetricsEndpoint() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string bound_;
};

}  // namespace tessadon::tools::metrics

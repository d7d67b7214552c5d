/*
 * Picks the server once, at construction, then lists its sockets anew for each Open(), so the
 * count is not cached.
 */
#include "common/metrics/grpc_connections.h"

#include "common/channelz/channelz.h"

namespace tessadon::tools::metrics {

ServerConnections::ServerConnections() : server_(channelz::LatestServer()) {}

std::int64_t ServerConnections::Open() const {
  if (server_ == 0) return 0;
  return static_cast<std::int64_t>(channelz::ServerSockets(server_, 0).size());
}

}  // namespace tessadon::tools::metrics

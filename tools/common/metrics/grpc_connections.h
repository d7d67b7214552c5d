// How many client connections a gRPC server of this process holds open,
// from gRPC's channelz view (each accepted connection is one of the
// server's sockets while it is open), for a connections gauge.
#pragma once

#include <cstdint>

namespace tessadon::tools::metrics {

class ServerConnections {
 public:
  // Watches the gRPC server started last in this process; ok() is false
  // when there is none or channelz is turned off.
  ServerConnections();
  bool ok() const { return server_ != 0; }

  // The connections open now; 0 when !ok().
  std::int64_t Open() const;

 private:
  std::int64_t server_ = 0;
};

}  // namespace tessadon::tools::metrics

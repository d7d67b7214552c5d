// Who is calling: the connection a call arrived on. A session belongs to a
// connection, never to an address string, so a new connection from the same
// address and port, another client certificate or another local client on a
// unix socket starts without one.
#pragma once

#include <cstdint>
#include <string>

namespace tessadon::sim {

struct Caller {
  // gRPC's peer string ("ipv4:127.0.0.1:40312"), for logs and throttling.
  std::string peer;
  // A number that no other connection of this process has had or will have;
  // 0 when the connection cannot be told apart from others (it then never
  // holds a session).
  std::int64_t connection = 0;
};

// The address part of a peer string, without the port: what login
// throttling counts failures by ("ipv4:10.0.0.7", "ipv6:[::1]", "unix:").
std::string PeerAddress(const std::string& peer);

// A peer's address and port in one spelling for a call's peer string and
// for the socket the call came in on: gRPC's escapes undone, an IPv6 zone
// left out ("ipv4:127.0.0.1:40312", "ipv6:[::1]:5000", "unix:").
std::string PeerEndpoint(const std::string& peer);
// The same for the peer of connected socket `fd`; "" when it has none.
std::string SocketEndpoint(int fd);

}  // namespace tessadon::sim

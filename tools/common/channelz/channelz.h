// gRPC's channelz view of this process's servers: which server was made
// last, and the client connections (sockets) open on it. Channelz numbers
// every socket with an id no other socket of the process has had or will
// have, and lists the open ones in id order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessadon::tools::channelz {

struct ServerSocket {
  std::int64_t id = 0;
  std::string peer;  // as a call's context names it ("ipv4:127.0.0.1:40000")
};

// The id of the gRPC server made last in this process; 0 when there is none
// or channelz is off.
std::int64_t LatestServer();

// The open sockets of `server` with ids from `start` on, at most `max` of
// them (0: all, read page by page, bounded).
std::vector<ServerSocket> ServerSockets(std::int64_t server, std::int64_t start,
                                        std::int64_t max = 0);

}  // namespace tessadon::tools::channelz

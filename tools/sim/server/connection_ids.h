// Which client connection of the server a call came in on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/channelz/channelz.h"

namespace tessadon::sim {

// Connection numbers from gRPC's channelz view of the server: each accepted
// connection is a socket with a number that no other socket of the process
// has had or will have, listed while the connection is open. A call carries
// only its peer string, so its connection is the one open socket with that
// peer; a peer that several open sockets share (every client of a unix
// socket is "unix:") has none.
class ConnectionIds {
 public:
  // Watches the gRPC server started last in this process. ok() is false
  // when there is none or channelz is turned off.
  ConnectionIds();
  bool ok() const { return server_ != 0; }

  // The number of the one open connection whose peer is `peer`; 0 when no
  // open connection or more than one has it.
  std::int64_t Resolve(const std::string& peer);
  // Whether connection `id` is still open.
  bool Alive(std::int64_t id) const;

 private:
  using Socket = tools::channelz::ServerSocket;
  // The server's open sockets numbered `start` or more; at most `max` of
  // them, or all when `max` is 0.
  std::vector<Socket> List(std::int64_t start, std::int64_t max) const;
  void AddLocked(const std::vector<Socket>& sockets);
  void ReplaceLocked(const std::vector<Socket>& sockets);

  std::int64_t server_ = 0;
  std::mutex mutex_;
  // Open sockets by peer, as last seen; closed ones leave lazily.
  std::unordered_map<std::string, std::vector<std::int64_t>> by_peer_;
  std::size_t known_ = 0;            // numbers in by_peer_
  std::size_t open_at_rescan_ = 0;   // how many were open at the last full look
  std::int64_t listed_through_ = 0;  // sockets up to this number were listed
};

}  // namespace tessadon::sim

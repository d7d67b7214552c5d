// The logged-in connections of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "sim/sessions/caller.h"

namespace tessadon::sim {

// Sessions by connection number. Connections that have closed lose their
// session: `alive` (when given) tells whether a connection still exists and
// is consulted before a session is honoured and when room is needed.
class SessionTable {
 public:
  using AliveCheck = std::function<bool(std::int64_t connection)>;
  explicit SessionTable(std::size_t max_sessions, AliveCheck alive = nullptr);
  // For a server that learns how to check its connections after it started.
  void SetAliveCheck(AliveCheck alive);

  // False (and no session) when the caller's connection is 0.
  bool Begin(const Caller& caller);
  bool Holds(const Caller& caller) const;
  // Whether a connection from `endpoint` (as PeerEndpoint() spells it) may
  // hold a session. Quick and without asking gRPC, for the connection limit
  // to ask of many connections: a session whose connection has closed still
  // counts until it makes room.
  bool MayHold(const std::string& endpoint) const;
  void EndAll();
  std::size_t size() const;

 private:
  std::size_t max_sessions_;
  AliveCheck alive_;
  mutable std::mutex mutex_;
  using Sessions = std::map<std::int64_t, std::string>;  // connection: its endpoint
  Sessions::iterator EraseLocked(Sessions::iterator session);

  Sessions sessions_;
  std::multiset<std::string> endpoints_;  // of sessions_
};

}  // namespace tessadon::sim

/*
 * Maps connection numbers to endpoints under one mutex, with a multiset of the same endpoints
 * beside it so that MayHold can search by text. Begin adds the caller first and then trims the
 * table back to its limit. The alive check is copied under the lock and run after letting go, so a
 * slow check does not hold up other threads.
 */
#include "sim/sessions/session_table.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tessadon::sim {

SessionTable::SessionTable(std::size_t max_sessions, AliveCheck alive)
    : max_sessions_(std::max<std::size_t>(max_sessions, 1)), alive_(std::move(alive)) {}

void SessionTable::SetAliveCheck(AliveCheck alive) {
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = std::move(alive);
}

bool SessionTable::Begin(const Caller& caller) {
  if (caller.connection == 0) return false;
  const std::string endpoint = PeerEndpoint(caller.peer);
  std::vector<std::int64_t> held;
  AliveCheck alive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Begin on a connection keeps its one session and must not add its endpoint to
    // endpoints_ again.
    if (!sessions_.emplace(caller.connection, endpoint).second) return true;
    endpoints_.insert(endpoint);
    if (sessions_.size() <= max_sessions_) return true;
    for (const auto& session : sessions_) held.push_back(session.first);
    alive = alive_;
  }
  // Full: sessions of closed connections go first. The check runs outside
  // the lock, since it asks gRPC.
  std::vector<std::int64_t> closed;
  if (alive) {
    for (std::int64_t connection : held) {
      if (connection != caller.connection && !alive(connection)) closed.push_back(connection);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::int64_t connection : closed) {
    // Another thread may have erased the session while the lock was free, so it is looked up anew.
    if (auto it = sessions_.find(connection); it != sessions_.end()) EraseLocked(it);
  }
  // Then the oldest connections (numbers only grow) make room.
  for (auto it = sessions_.begin(); sessions_.size() > max_sessions_ && it != sessions_.end();) {
    // With a limit of 2 and connections 3, 5 and 9, caller 9 pushes out 3, while caller 3 is
    // stepped over and 5 goes.
    it = it->first == caller.connection ? std::next(it) : EraseLocked(it);
  }
  return sessions_.count(caller.connection) != 0;
}

bool SessionTable::Holds(const Caller& caller) const {
  if (caller.connection == 0) return false;
  AliveCheck alive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.count(caller.connection) == 0) return false;
    alive = alive_;
  }
  return !alive || alive(caller.connection);
}

bool SessionTable::MayHold(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoints_.count(endpoint) != 0;
}

void SessionTable::EndAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.clear();
  endpoints_.clear();
}

SessionTable::Sessions::iterator SessionTable::EraseLocked(Sessions::iterator session) {
  // Erasing by iterator takes out one copy; by value it would drop the endpoint for other sessions
  // that share it. This comes first because session->second is gone after the second erase.
  endpoints_.erase(endpoints_.find(session->second));
  return sessions_.erase(session);
}

std::size_t SessionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace tessadon::sim

#include "sim/server/connection_ids.h"

#include <algorithm>

namespace tessadon::sim {

ConnectionIds::ConnectionIds() : server_(tools::channelz::LatestServer()) {}

std::vector<ConnectionIds::Socket> ConnectionIds::List(std::int64_t start,
                                                       std::int64_t max) const {
  return tools::channelz::ServerSockets(server_, start, max);
}

bool ConnectionIds::Alive(std::int64_t id) const {
  if (server_ == 0 || id <= 0) return false;
  std::vector<Socket> first = List(id, 1);
  return !first.empty() && first.front().id == id;
}

void ConnectionIds::AddLocked(const std::vector<Socket>& sockets) {
  for (const Socket& s : sockets) {
    if (s.id <= listed_through_) continue;  // another call listed it already
    by_peer_[s.peer].push_back(s.id);
    ++known_;
    listed_through_ = s.id;
  }
}

void ConnectionIds::ReplaceLocked(const std::vector<Socket>& sockets) {
  std::int64_t newest = 0;
  for (const Socket& s : sockets) newest = std::max(newest, s.id);
  std::unordered_map<std::string, std::vector<std::int64_t>> by_peer;
  // Sockets that other calls listed since this list was made stay.
  for (const auto& [peer, ids] : by_peer_) {
    for (std::int64_t id : ids) {
      if (id > newest) by_peer[peer].push_back(id);
    }
  }
  for (const Socket& s : sockets) by_peer[s.peer].push_back(s.id);
  known_ = 0;
  for (const auto& entry : by_peer) known_ += entry.second.size();
  by_peer_ = std::move(by_peer);
  open_at_rescan_ = known_;
  listed_through_ = std::max(listed_through_, newest);
}

std::int64_t ConnectionIds::Resolve(const std::string& peer) {
  if (server_ == 0) return 0;
  // gRPC is asked outside the lock: calls resolve side by side.
  std::int64_t from = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    from = listed_through_ + 1;
  }
  // Connections opened since the last look; new ones have higher numbers.
  const std::vector<Socket> fresh = List(from, 0);
  std::vector<std::int64_t> candidates;
  bool rescan = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    AddLocked(fresh);
    // Closed connections of peers that never call again would pile up.
    rescan = known_ > 2 * open_at_rescan_ + 256;
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end()) candidates = it->second;
  }
  if (!rescan) {
    std::vector<std::int64_t> open, closed;
    for (std::int64_t id : candidates) (Alive(id) ? open : closed).push_back(id);
    if (!closed.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = by_peer_.find(peer);
      if (it != by_peer_.end()) {
        std::vector<std::int64_t>& ids = it->second;
        const std::size_t before = ids.size();
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [&closed](std::int64_t id) {
                                   return std::find(closed.begin(), closed.end(), id) !=
                                          closed.end();
                                 }),
                  ids.end());
        known_ -= before - ids.size();
        if (ids.empty()) by_peer_.erase(it);
      }
    }
    if (open.size() == 1) return open.front();
    if (open.size() > 1) return 0;
  }
  // A connection the quick look missed (its socket was listed late), or
  // time to forget closed ones: every open socket.
  const std::vector<Socket> all = List(0, 0);
  std::int64_t found = 0;
  int matches = 0;
  for (const Socket& s : all) {
    if (s.peer == peer) {
      found = s.id;
      ++matches;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ReplaceLocked(all);
  return matches == 1 ? found : 0;
}

}  // namespace tessadon::sim

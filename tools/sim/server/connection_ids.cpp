#include "sim/server/connection_ids.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tessadon::sim {
namespace {

// Channelz answers in JSON text that the caller frees; null on bad text.
nlohmann::json Channelz(char* text) {
  if (text == nullptr) return nullptr;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  gpr_free(text);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

// A member of a JSON object; null when there is none.
const nlohmann::json& Field(const nlohmann::json& object, const char* key) {
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Channelz writes 64-bit numbers as strings ("socketId": "12").
std::int64_t Number(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

ConnectionIds::ConnectionIds() {
  // Servers are numbered in the order they were made; the last one is ours.
  std::int64_t start = 0;
  for (int page = 0; page < 1000; ++page) {
    nlohmann::json j = Channelz(grpc_channelz_get_servers(start));
    if (!j.is_object()) break;
    const nlohmann::json& servers = Field(j, "server");
    if (!servers.is_array()) break;
    for (const auto& server : servers) {
      const std::int64_t id = Number(Field(Field(server, "ref"), "serverId"));
      server_ = std::max(server_, id);
      start = std::max(start, id + 1);
    }
    if (Field(j, "end") == true || servers.empty()) break;
  }
}

std::vector<ConnectionIds::Socket> ConnectionIds::List(std::int64_t start,
                                                       std::int64_t max) const {
  std::vector<Socket> sockets;
  for (;;) {
    nlohmann::json j = Channelz(grpc_channelz_get_server_sockets(
        static_cast<intptr_t>(server_), static_cast<intptr_t>(start),
        static_cast<intptr_t>(max)));
    if (!j.is_object()) break;
    const nlohmann::json& refs = Field(j, "socketRef");
    if (!refs.is_array()) break;
    const std::int64_t page_start = start;
    for (const auto& ref : refs) {
      const std::int64_t id = Number(Field(ref, "socketId"));
      const nlohmann::json& named = Field(ref, "name");
      if (id <= 0 || !named.is_string()) continue;
      // The name is "chttp2 PEER"; peers hold no spaces.
      const std::string& name = named.get_ref<const std::string&>();
      const std::size_t space = name.rfind(' ');
      sockets.push_back({id, space == std::string::npos ? name : name.substr(space + 1)});
      start = std::max(start, id + 1);
    }
    if (max != 0 || start == page_start || Field(j, "end") == true) break;
  }
  return sockets;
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

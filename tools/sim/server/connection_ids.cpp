#include "sim/server/connection_ids.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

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

namespace {

std::atomic<int> lowest_refused{0};  // 0: no limit
std::atomic<int> max_connections{0};
std::atomic<std::uint64_t> refused{0};
std::atomic<std::int64_t> last_warning_ms{0};
std::mutex spare_mutex;
int spare_fd = -1;  // given up for a moment when accept() runs out of descriptors

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

Accept4 NextAccept4() {
  static const Accept4 next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  return next;
}

// Closed with a reset, so that the client learns at once and nothing is
// left in TIME_WAIT.
void Refuse(int fd, bool out_of_descriptors) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  const std::uint64_t count = ++refused;
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  std::int64_t last = last_warning_ms.load();
  if ((count == 1 || now_ms - last >= 10000) &&
      last_warning_ms.compare_exchange_strong(last, now_ms)) {
    if (out_of_descriptors) {
      spdlog::warn("refusing connections: the process is out of file descriptors ({} refused "
                   "so far)",
                   count);
    } else {
      spdlog::warn("refusing connections: the limit of {} open connections is reached ({} "
                   "refused so far)",
                   max_connections.load(), count);
    }
  }
}

// Errors of the connection being accepted rather than of the listener
// (accept(2): "treat them like EAGAIN by retrying").
bool IsConnectionError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

void LimitConnections(int lowest, int connections) {
  std::lock_guard<std::mutex> lock(spare_mutex);
  if (lowest > 0 && spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  max_connections = connections;
  lowest_refused = std::max(lowest, 0);
}

}  // namespace tessadon::sim

// gRPC's listener accepts through accept4() and stops for good on any error
// but EAGAIN, EINTR and ECONNABORTED. This one, in front of the C library's,
// refuses the connections beyond the limit and turns the errors that would
// stop the listener into refused connections or EAGAIN.
extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  using namespace tessadon::sim;
  const Accept4 next = NextAccept4();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int limit = lowest_refused.load();
  if (limit == 0) return next(listener, address, length, flags);
  const socklen_t room = length != nullptr ? *length : 0;
  for (;;) {
    if (length != nullptr) *length = room;
    const int fd = next(listener, address, length, flags);
    if (fd >= 0) {
      if (fd < limit) return fd;
      Refuse(fd, false);
      continue;
    }
    const int error = errno;
    if (error == EINTR || IsConnectionError(error)) continue;
    if (error == EMFILE || error == ENFILE) {
      // Out of descriptors all the same (open files): the spare one makes
      // room to take the waiting connection off the queue and refuse it.
      std::lock_guard<std::mutex> lock(spare_mutex);
      if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare_fd < 0) {
        errno = EAGAIN;
        return -1;
      }
      ::close(spare_fd);
      const int waiting = next(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int accept_error = errno;
      spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (waiting >= 0) {
        Refuse(waiting, true);
        continue;
      }
      errno = accept_error == EMFILE || accept_error == ENFILE ? EAGAIN : accept_error;
      if (errno == EINTR || IsConnectionError(errno)) continue;
      return -1;
    }
    if (error == ENOBUFS || error == ENOMEM) {
      errno = EAGAIN;  // the connection waits in the queue for the next wake-up
      return -1;
    }
    errno = error;
    return -1;
  }
}

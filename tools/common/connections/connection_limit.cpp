// The limit on client connections, kept by replacing the C library's
// accept4() for the whole process.
//
// Why: gRPC 1.51's listener accepts through accept4() and stops listening
// for good on any error but EAGAIN, EINTR and ECONNABORTED, so one
// "Too many open files" (a client opening connections without end) would
// leave the device deaf until it is restarted. The accept4() below sits in
// front of the C library's (found with dlsym(RTLD_NEXT)): it refuses, with a
// reset, each connection whose descriptor is at or above the limit, takes a
// waiting connection off the queue with a spare descriptor and refuses it
// when the process is out of descriptors, and turns the other errors that
// would stop the listener into EAGAIN or a retry.
//
// Process-wide: every accept4() of the process comes here, every server and
// any library. Until LimitConnections is called with a limit it only passes
// the call on; with one it applies to every listening socket, which in
// tessadon-sim and in `tessadon listen` is the one gRPC server.
//
// The same seat tells which connections have sent nothing: each accepted
// one is noted with its socket's inode, and once descriptors run short the
// oldest that still have received no byte (TCP_INFO) are shut down, which
// gRPC answers by closing them. Neither their number nor gRPC's handshake
// timeout (120 s) then lets silent connections lock clients out. A server
// that knows more of its connections (which hold a session) names, through
// a callback, those that may go next when the silent ones were not enough.
//
// Why not a gRPC seam: the server's channel arguments take a socket mutator
// (GRPC_ARG_SOCKET_MUTATOR) or a socket factory, but in the installed
// headers both are opaque types; what makes one (the vtable and its init)
// is in gRPC's internal headers, which are not installed and are no stable
// interface. And a mutator only sees a socket that accept() has already
// returned: it could refuse connections beyond a limit, but not keep the
// listener alive when accept() itself fails with EMFILE, which is the fault
// this file exists for.
#include "common/connections/connection_limit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessadon::tools {
namespace {

std::atomic<int> lowest_refused{0};  // 0: no limit
std::atomic<int> max_connections{0};
std::atomic<std::uint64_t> refused{0};
std::atomic<std::int64_t> last_warning_ms{0};
std::mutex spare_mutex;
int spare_fd = -1;  // given up for a moment when accept() runs out of descriptors

std::mutex warn_mutex;
std::function<void(const std::string&)> warn;

// The accepted connections, by descriptor: the socket's inode (0: none)
// and when it was accepted.
struct Accepted {
  ino_t inode = 0;
  std::int64_t at_ms = 0;
};
std::mutex accepted_mutex;
std::vector<Accepted> accepted;
int accepted_open = 0;  // entries with an inode; closed ones leave at a sweep
std::int64_t last_sweep_ms = 0;
std::atomic<int> silent_high_water{0};  // 0: none are dropped
std::atomic<int> silent_quiet_ms{0};
std::atomic<std::uint64_t> silent_dropped{0};
// Those that go after the silent ones; under accepted_mutex.
std::int64_t may_go_grace_ms = 0;
std::function<bool(int)> may_go;
std::string may_go_kind;
std::uint64_t may_go_dropped = 0;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Warn(const std::string& message) {
  std::lock_guard<std::mutex> lock(warn_mutex);
  if (warn) warn(message);
}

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
  const std::int64_t now_ms = NowMs();
  std::int64_t last = last_warning_ms.load();
  if ((count == 1 || now_ms - last >= 10000) &&
      last_warning_ms.compare_exchange_strong(last, now_ms)) {
    if (out_of_descriptors) {
      Warn("refusing connections: the process is out of file descriptors (" +
           std::to_string(count) + " refused so far)");
    } else {
      Warn("refusing connections: the limit of " + std::to_string(max_connections.load()) +
           " open connections is reached (" + std::to_string(count) + " refused so far)");
    }
  }
}

// Whether `fd` is still the socket accepted as `inode`, and how many bytes
// its peer has sent (-1 when the kernel does not tell, as for unix sockets).
bool Inspect(int fd, ino_t inode, std::int64_t* received) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != inode) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  *received = -1;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    *received = static_cast<std::int64_t>(info.tcpi_bytes_received);
  return true;
}

// Shuts down `fd`, accepted as `entry`; gRPC sees the end of the stream
// and closes the descriptor itself.
void ShutDownLocked(int fd, Accepted* entry) {
  ::shutdown(fd, SHUT_RDWR);
  *entry = {};
  --accepted_open;
}

// Warns on the first drop of a kind and on every thousandth since.
void WarnDropped(const std::string& kind, std::uint64_t before, std::uint64_t dropped) {
  if (dropped > 0 && (before == 0 || before / 1000 != (before + dropped) / 1000)) {
    Warn("closing " + kind + ", since descriptors run short (" +
         std::to_string(before + dropped) + " closed so far)");
  }
}

// Forgets the connections that were closed, and shuts down the oldest of
// those that have sent nothing for the quiet time, then the oldest that
// may_go lets go, until the open ones are an eighth below the high-water
// mark. Called as connections come in, at most every 100 ms unless
// `urgent` (one is being refused).
void DropSilentLocked(bool urgent) {
  const int high_water = silent_high_water.load();
  if (high_water <= 0 || accepted_open < high_water) return;
  const std::int64_t now_ms = NowMs();
  if (!urgent && now_ms - last_sweep_ms < 100) return;
  last_sweep_ms = now_ms;
  std::vector<int> silent;
  std::vector<int> others;  // open long enough for may_go to be asked
  for (std::size_t fd = 0; fd < accepted.size(); ++fd) {
    Accepted& entry = accepted[fd];
    if (entry.inode == 0) continue;
    std::int64_t received = 0;
    if (!Inspect(static_cast<int>(fd), entry.inode, &received)) {
      entry = {};
      --accepted_open;
    } else if (received == 0 && now_ms - entry.at_ms >= silent_quiet_ms.load()) {
      silent.push_back(static_cast<int>(fd));
    } else if (may_go && now_ms - entry.at_ms >= may_go_grace_ms) {
      others.push_back(static_cast<int>(fd));
    }
  }
  const int target = high_water - high_water / 8;
  if (accepted_open < high_water) return;
  const auto oldest_first = [](int a, int b) { return accepted[a].at_ms < accepted[b].at_ms; };
  std::sort(silent.begin(), silent.end(), oldest_first);
  std::uint64_t dropped = 0;
  for (int fd : silent) {
    if (accepted_open <= target) break;
    ShutDownLocked(fd, &accepted[static_cast<std::size_t>(fd)]);
    ++dropped;
  }
  WarnDropped("connections that have sent nothing", silent_dropped.fetch_add(dropped), dropped);
  if (accepted_open <= target || others.empty()) return;
  std::sort(others.begin(), others.end(), oldest_first);
  dropped = 0;
  for (int fd : others) {
    if (accepted_open <= target) break;
    if (!may_go(fd)) continue;
    ShutDownLocked(fd, &accepted[static_cast<std::size_t>(fd)]);
    ++dropped;
  }
  WarnDropped(may_go_kind, may_go_dropped, dropped);
  may_go_dropped += dropped;
}

void NoteAccepted(int fd) {
  if (silent_high_water.load() <= 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> lock(accepted_mutex);
  if (static_cast<std::size_t>(fd) >= accepted.size()) accepted.resize(fd + 1);
  Accepted& entry = accepted[static_cast<std::size_t>(fd)];
  if (entry.inode == 0) ++accepted_open;  // else its descriptor was closed and given anew
  entry = {st.st_ino, NowMs()};
  DropSilentLocked(false);
}

void DropSilent() {
  if (silent_high_water.load() <= 0) return;
  std::lock_guard<std::mutex> lock(accepted_mutex);
  DropSilentLocked(true);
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

void DropSilentConnections(int high_water, std::chrono::milliseconds quiet) {
  silent_quiet_ms = static_cast<int>(std::min<std::int64_t>(quiet.count(), INT_MAX));
  silent_high_water = std::max(high_water, 0);
}

std::uint64_t SilentConnectionsDropped() { return silent_dropped.load(); }

void DropConnectionsThatMayGo(std::chrono::milliseconds grace,
                              std::function<bool(int fd)> may_go_now, std::string kind) {
  std::lock_guard<std::mutex> lock(accepted_mutex);
  may_go_grace_ms = std::max<std::int64_t>(grace.count(), 0);
  may_go = std::move(may_go_now);
  may_go_kind = std::move(kind);
}

void SetConnectionWarning(std::function<void(const std::string&)> to) {
  std::lock_guard<std::mutex> lock(warn_mutex);
  warn = std::move(to);
}

int RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

int LowestFreeDescriptor() {
  int fd = ::dup(STDERR_FILENO);
  if (fd < 0) return INT_MAX;
  ::close(fd);
  return fd;
}

}  // namespace tessadon::tools

extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  using namespace tessadon::tools;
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
      if (fd < limit) {
        NoteAccepted(fd);
        return fd;
      }
      DropSilent();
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
        DropSilent();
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

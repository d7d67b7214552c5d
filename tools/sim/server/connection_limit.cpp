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
// tessadon-sim is the one gRPC server.
//
// Why not a gRPC seam: the server's channel arguments take a socket mutator
// (GRPC_ARG_SOCKET_MUTATOR) or a socket factory, but in the installed
// headers both are opaque types; what makes one (the vtable and its init)
// is in gRPC's internal headers, which are not installed and are no stable
// interface. And a mutator only sees a socket that accept() has already
// returned: it could refuse connections beyond a limit, but not keep the
// listener alive when accept() itself fails with EMFILE, which is the fault
// this file exists for.
#include "sim/server/connection_limit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <spdlog/spdlog.h>

namespace tessadon::sim {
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

/*
 * Readies a process to serve, says where it listens and waits for the signal that ends it. Order
 * matters: the stop signals are blocked before threads start, because a new thread inherits its
 * creator's mask, and the same set then goes to the wait. The bound address, once built, feeds the
 * ready file and the service manager's status line. BindFailure works apart from these, by trying
 * a bind of its own.
 */
#include "common/serve/server_process.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs/file_io.h"

namespace tessadon::tools {

bool PrepareServerProcess(std::string* error) {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    *error = std::string("cannot ignore SIGPIPE and SIGXFSZ: ") + std::strerror(errno);
    return false;
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = std::string("cannot make the process not dumpable: ") + std::strerror(errno);
    return false;
  }
  return true;
}

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int WaitForStopSignal(const sigset_t& signals) {
  int received = 0;
  // sigwait returns an error number instead of setting errno; after one, the wait starts again.
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

std::string BoundAddress(const std::string& requested, int port) {
  // The last colon is the one before the port: "[::1]:0" bound to port 50051 gives "[::1]:50051".
  const std::size_t colon = requested.rfind(':');
  const std::string host = colon == std::string::npos ? requested : requested.substr(0, colon);
  return host + ":" + std::to_string(port);
}

std::string BindFailure(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.compare(0, 5, "unix:") == 0) return "";
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With no host, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV refuses a service name as
  // the port.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints,
                                     &found);
  if (resolved != 0) return std::string("cannot resolve it: ") + ::gai_strerror(resolved);
  int failure = 0;
  // A name can resolve to several addresses. One in use ends the search, as the answer to report;
  // other errors are overwritten by later ones.
  for (const addrinfo* a = found; a != nullptr && failure != EADDRINUSE; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // As gRPC binds: a port left in TIME_WAIT is free.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // errno is kept at once, since close may change it.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) failure = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (failure == EADDRINUSE) return "the address is already in use";
  return failure != 0 ? std::strerror(failure) : "";
}

bool WriteReadyFile(const std::string& path, const std::string& bound, std::string* error) {
  return WriteFileDurably(path, bound + "\n", 0644, error);
}

namespace {

bool Notify(const std::string& state, std::string* error) {
  // sd_notify returns a negative errno value on failure, so the sign is turned for strerror.
  const int sent = ::sd_notify(0, state.c_str());
  if (sent >= 0) return true;
  *error = std::string("cannot notify the service manager: ") + std::strerror(-sent);
  return false;
}

}  // namespace

bool NotifyReady(const std::string& bound, std::string* error) {
  return Notify("READY=1\nSTATUS=listening on " + bound, error);
}

bool NotifyStopping(std::string* error) { return Notify("STOPPING=1\nSTATUS=stopping", error); }

}  // namespace tessadon::tools

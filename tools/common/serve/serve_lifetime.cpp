/*
 * Pairs the start steps of a serving run with their undoing in destructors. The ready file is
 * removed and the stop reported only if the matching start step succeeded, which a flag records;
 * the signal mask is restored regardless. Separate helpers classify an address and probe a unix
 * socket by connecting to it.
 */
#include "common/serve/serve_lifetime.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "common/serve/server_process.h"

namespace tessadon::tools {

namespace {

// More than any sender could have queued: each kind is pending once.
constexpr int kMaxPendingStopSignals = 8;

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&previous_);
  // A null set only reads the mask, which must happen before blocking changes it.
  pthread_sigmask(SIG_SETMASK, nullptr, &previous_);
  signals_ = BlockStopSignals();
}

StopSignals::~StopSignals() {
  const timespec now{0, 0};
  // The zero timeout polls without waiting. This must precede the unblocking, or a pending signal
  // would be delivered at once.
  for (int i = 0; i < kMaxPendingStopSignals && ::sigtimedwait(&signals_, nullptr, &now) > 0; ++i) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::Wait() const { return WaitForStopSignal(signals_); }

ReadyFile::~ReadyFile() {
  if (written_) ::unlink(path_.c_str());
}

bool ReadyFile::Write(const std::string& bound, std::string* error) {
  if (path_.empty()) return true;
  if (!WriteReadyFile(path_, bound, error)) return false;
  written_ = true;
  return true;
}

ServiceNotice::~ServiceNotice() { Stopping(); }

bool ServiceNotice::Ready(const std::string& bound, std::string* error) {
  ready_ = NotifyReady(bound, error);
  return ready_;
}

void ServiceNotice::Stopping() {
  if (!ready_ || stopping_) return;
  // Set before the attempt, so the destructor does not repeat a failed notice.
  stopping_ = true;
  std::string error;
  if (!NotifyStopping(&error) && warn_) warn_(error);
}

bool IsUnixAddress(const std::string& address) {
  return address.rfind("unix:", 0) == 0 || address.rfind("unix-abstract:", 0) == 0;
}

bool UnixSocketServed(const std::string& address) {
  if (address.rfind("unix:", 0) != 0) return false;
  std::string path = address.substr(5);
  if (path.rfind("//", 0) == 0) path = path.substr(2);
  sockaddr_un un{};
  if (path.empty() || path.size() >= sizeof un.sun_path) return false;
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A leftover socket file without a listener refuses the connection and counts as not served.
  const bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
  ::close(fd);
  return served;
}

}  // namespace tessadon::tools

// What a serving run sets up around its gRPC server and must undo on every
// way out: the stop signals' mask, the ready file, and what the service
// manager was told. Each is undone when its object goes away, so that no
// early return forgets one. Free of gRPC++ (serve_loop.h holds that part).
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace tessadon::tools {

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that only Wait() receives them; make it before the first
// thread starts. Going away, it consumes the stop signals that arrived in
// the meantime (a second SIGTERM during the drain ends nothing) and puts
// the thread's mask back as it was.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that arrived.
  int Wait() const;

 private:
  sigset_t signals_;
  sigset_t previous_;
};

// The file that tells scripts where calls are accepted: written once they
// are, removed when the run ends, so that it never names a port nobody
// serves. No path: nothing is written.
class ReadyFile {
 public:
  explicit ReadyFile(std::string path) : path_(std::move(path)) {}
  ~ReadyFile();
  ReadyFile(const ReadyFile&) = delete;
  ReadyFile& operator=(const ReadyFile&) = delete;

  bool Write(const std::string& bound, std::string* error);

 private:
  std::string path_;
  bool written_ = false;
};

// The service manager's view of the run: READY once calls are accepted,
// STOPPING when the stop begins, at the latest when this goes away. A
// notification that fails is a warning.
class ServiceNotice {
 public:
  explicit ServiceNotice(std::function<void(const std::string&)> warn) : warn_(std::move(warn)) {}
  ~ServiceNotice();
  ServiceNotice(const ServiceNotice&) = delete;
  ServiceNotice& operator=(const ServiceNotice&) = delete;

  bool Ready(const std::string& bound, std::string* error);
  // Once after Ready; later calls do nothing.
  void Stopping();

 private:
  std::function<void(const std::string&)> warn_;
  bool ready_ = false;
  bool stopping_ = false;
};

// "unix:PATH" or "unix-abstract:NAME".
bool IsUnixAddress(const std::string& address);

// Whether a server accepts connections on the unix socket of `address`.
// gRPC replaces a socket file that exists, so a second server would
// silently take the path over from a running one.
bool UnixSocketServed(const std::string& address);

}  // namespace tessadon::tools

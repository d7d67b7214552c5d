// What a serving tool (the simulator, the report receiver) sets up around
// its gRPC server: the process itself, the stop signals, the bound address,
// the ready file and the service manager's notifications.
#pragma once

#include <signal.h>

#include <string>

namespace tessadon::tools {

// Ignores SIGPIPE and SIGXFSZ (a write past a file-size limit then fails
// with EFBIG, a storage failure the tool answers, instead of ending the
// process) and makes the process not dumpable: no core file or ptrace of a
// process holding passwords, keys and pictures of cars.
bool PrepareServerProcess(std::string* error);

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that only WaitForStopSignal receives them. Call before the
// first thread starts.
sigset_t BlockStopSignals();
// The signal that arrived.
int WaitForStopSignal(const sigset_t& signals);

// "HOST:PORT" of a bound server: the host as requested, the port chosen.
std::string BoundAddress(const std::string& requested, int port);

// Why nothing can listen on `address` (HOST:PORT or [V6]:PORT), such as
// "the address is already in use"; "" when that cannot be told.
std::string BindFailure(const std::string& address);

// Writes "HOST:PORT\n" durably (0644), for scripts that wait for the server.
bool WriteReadyFile(const std::string& path, const std::string& bound, std::string* error);

// Tells the service manager (a systemd unit of Type=notify) that calls are
// accepted now, with the bound address as the status line; and, once a stop
// signal arrived, that the process is stopping. Nothing is sent, and true is
// returned, when NOTIFY_SOCKET is not set.
bool NotifyReady(const std::string& bound, std::string* error);
bool NotifyStopping(std::string* error);

}  // namespace tessadon::tools

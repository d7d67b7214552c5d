// `listen` and the system: what it sets for its process, why its port
// cannot be had.
#pragma once

#include <string>

namespace tessadon::cli {

// Ignores SIGXFSZ, so that a write past a file-size limit fails with EFBIG
// (a storage failure, answered FAILURE) instead of killing the listener, and
// makes the process not dumpable: no core file or ptrace of a process
// holding a TLS key and pictures of cars.
bool PrepareListenerProcess(std::string* error);

// Why nothing can listen on `address` (HOST:PORT or [V6]:PORT), such as
// "the address is already in use"; "" when that cannot be told.
std::string BindFailure(const std::string& address);

}  // namespace tessadon::cli

// A PostgreSQL server of Debian's postgresql package, started for the tests
// in a temporary folder and reached only through a unix socket there, as an
// unprivileged user (initdb refuses root). Stopped and removed at the end,
// and by a watchdog process when the test process dies without an end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

namespace tessadon_test {

class PostgresServer {
 public:
  // The server shared by the tests of this program, started on first use;
  // nullptr (and *why) when the binaries are missing or it cannot start.
  static PostgresServer* Shared(std::string* why);

  // A server of its own; nullptr and *why when it cannot start.
  static std::unique_ptr<PostgresServer> Start(std::string* why);

  ~PostgresServer();

  // The postmaster's pid, from its pid file; -1 when there is none.
  pid_t pid() const;

  // A fresh, empty database and its connection URI.
  std::string NewDatabase();

 private:
  PostgresServer() = default;
  bool Init(std::string* why);
  bool StartWatchdog(std::string* why);
  ChildResult AsServerUser(std::vector<std::string> argv) const;
  std::vector<std::string> AsServerUserArgv(std::vector<std::string> argv) const;

  TempDir dir_;
  bool started_ = false;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;  // its other end closes when this process ends
  int databases_ = 0;
};

}  // namespace tessadon_test

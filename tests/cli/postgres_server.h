// A PostgreSQL server of Debian's postgresql package, started for the tests
// in a temporary folder and reached only through a unix socket there, as an
// unprivileged user (initdb refuses root). Stopped and removed at the end.
#pragma once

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

  ~PostgresServer();

  // A fresh, empty database and its connection URI.
  std::string NewDatabase();

 private:
  PostgresServer() = default;
  bool Start(std::string* why);
  ChildResult AsServerUser(std::vector<std::string> argv) const;

  TempDir dir_;
  bool started_ = false;
  int databases_ = 0;
};

}  // namespace tessadon_test

/*
 * Runs a private PostgreSQL server for the tests, reached through a socket in its own folder. The
 * first call of Shared sets it up and starts it; later calls get the same server, or null and the
 * same reason. NewDatabase then creates a database and returns its connection URI, so callers
 * share the server but not their tables. The destructor stops a server that did start.
 */
#include "postgres_server.h"

#include <unistd.h>

namespace tessadon_test {

namespace fs = std::filesystem;

namespace {

const fs::path kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kUnprivileged = "nobody";
constexpr const char* kRole = "tessadon";

}  // namespace

PostgresServer* PostgresServer::Shared(std::string* why) {
  static std::string failure;
  // Initialised once per process, so a failed start is not tried again; the kept text explains it
  // to later callers.
  static std::unique_ptr<PostgresServer> server = [] {
    std::unique_ptr<PostgresServer> s(new PostgresServer);
    if (!s->Start(&failure)) s.reset();
    return s;
  }();
  *why = failure;
  return server.get();
}

ChildResult PostgresServer::AsServerUser(std::vector<std::string> argv) const {
  // PostgreSQL refuses to run as root, so root hands the command to another user.
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", kUnprivileged, "--"});
  }
  return RunChild(argv, {}, {}, std::chrono::seconds(120));
}

bool PostgresServer::Start(std::string* why) {
  if (!fs::exists(kBin / "initdb") || !fs::exists(kBin / "pg_ctl")) {
    *why = "PostgreSQL 15 is not installed (" + (kBin / "initdb").string() +
           " missing; scripts/install-deps installs it)";
    return false;
  }
  // Must come before initdb, which creates the data folder in here as that user.
  if (::geteuid() == 0 && ::chown(dir_.path().c_str(), 65534, 65534) != 0) {
    *why = "cannot hand the server folder to " + std::string(kUnprivileged);
    return false;
  }
  const std::string data = (dir_.path() / "data").string();
  ChildResult init = AsServerUser({(kBin / "initdb").string(), "-D", data, "-U", kRole, "-A",
                                   "trust", "-E", "UTF8", "--locale=C", "--no-sync"});
  if (init.exit_code != 0) {
    *why = "initdb failed: " + init.err;
    return false;
  }
  // No TCP at all; fsync off, as a killed client is all these tests do.
  ChildResult start = AsServerUser(
      {(kBin / "pg_ctl").string(), "-D", data, "-w", "-t", "60", "-l",
       (dir_.path() / "server.log").string(), "-o",
       "-c listen_addresses= -k " + dir_.path().string() + " -c fsync=off -c max_connections=60",
       "start"});
  if (start.exit_code != 0) {
    *why = "pg_ctl start failed: " + start.err + ReadWholeFile(dir_.path() / "server.log");
    return false;
  }
  started_ = true;
  return true;
}

PostgresServer::~PostgresServer() {
  if (started_) {
    AsServerUser({(kBin / "pg_ctl").string(), "-D", (dir_.path() / "data").string(), "-m",
                  "immediate", "-w", "stop"});
  }
}

std::string PostgresServer::NewDatabase() {
  const std::string name = "reports" + std::to_string(++databases_);
  // Runs as the calling user, even root: trust authentication accepts the role without a password.
  ChildResult made = RunChild({(kBin / "createdb").string(), "-h", dir_.path().string(), "-U",
                               kRole, name});
  if (made.exit_code != 0) throw std::runtime_error("createdb failed: " + made.err);
  // libpq takes a host that starts with a slash as the socket's folder.
  return "postgresql:///" + name + "?host=" + dir_.path().string() + "&user=" + kRole;
}

}  // namespace tessadon_test

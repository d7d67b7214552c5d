#include "postgres_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tessadon_test {

namespace fs = std::filesystem;

namespace {

const fs::path kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kUnprivileged = "nobody";
constexpr const char* kRole = "tessadon";

}  // namespace

PostgresServer* PostgresServer::Shared(std::string* why) {
  static std::string failure;
  static std::unique_ptr<PostgresServer> server = Start(&failure);
  *why = failure;
  return server.get();
}

std::unique_ptr<PostgresServer> PostgresServer::Start(std::string* why) {
  std::unique_ptr<PostgresServer> server(new PostgresServer);
  if (!server->Init(why)) server.reset();
  return server;
}

std::vector<std::string> PostgresServer::AsServerUserArgv(std::vector<std::string> argv) const {
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", kUnprivileged, "--"});
  }
  return argv;
}

ChildResult PostgresServer::AsServerUser(std::vector<std::string> argv) const {
  return RunChild(AsServerUserArgv(std::move(argv)), {}, {}, std::chrono::seconds(120));
}

// A shell outside this process's group that waits for the end of a pipe
// from this process, then stops the server and removes its folder: a test
// killed (or ended by a timeout) leaves no server behind. The postmaster
// itself cannot be tied to this process, as pg_ctl detaches it.
bool PostgresServer::StartWatchdog(std::string* why) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "read -r _; d=$1; shift; \"$@\" >/dev/null 2>&1; rm -rf \"$d\"",
      "postgres-watchdog", dir_.path().string()};
  for (std::string& arg :
       AsServerUserArgv({(kBin / "pg_ctl").string(), "-D", (dir_.path() / "data").string(),
                         "-m", "immediate", "-w", "-t", "30", "stop"}))
    argv.push_back(std::move(arg));
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "pipe2 failed";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    *why = "cannot fork the server's watchdog";
    return false;
  }
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (::dup2(fds[0], 0) < 0 || null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
      ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  watchdog_ = pid;
  watchdog_pipe_ = fds[1];
  return true;
}

pid_t PostgresServer::pid() const {
  const std::string text = ReadWholeFile(dir_.path() / "data" / "postmaster.pid");
  const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
  return pid > 0 ? pid : -1;
}

bool PostgresServer::Init(std::string* why) {
  if (!fs::exists(kBin / "initdb") || !fs::exists(kBin / "pg_ctl")) {
    *why = "PostgreSQL 15 is not installed (" + (kBin / "initdb").string() +
           " missing; scripts/install-deps installs it)";
    return false;
  }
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
  if (!StartWatchdog(why)) return false;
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
  if (watchdog_ > 0) {
    // Its stop then finds no server; it removes the folder and ends.
    ::close(watchdog_pipe_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(watchdog_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

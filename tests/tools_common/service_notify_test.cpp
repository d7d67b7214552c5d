// The serving tools tell a systemd unit of Type=notify when they accept calls
// and when they stop: the test plays the service manager's socket. Their
// ready file names the address only while they serve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using tessadon_test::ChildProcess;
using tessadon_test::ChildResult;
using tessadon_test::TempDir;

// The service manager's end of the notification protocol: a bound Unix datagram socket, where each
// message arrives whole and separate. The socket file itself goes with the TempDir that holds it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address then keeps its
    // terminating zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path);
  }
  ~NotifySocket() { ::close(fd_); }

  // The next datagram, or "" when none arrives in time.
  std::string Receive(std::chrono::seconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    // poll takes milliseconds, so 60 seconds become 60000. A timeout (0) and an error (-1) both
    // end in "".
    if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) != 1) return "";
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// True when something accepts TCP connections on this loopback port; the connection is closed
// again without sending anything.
bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A tool under test: the name shown in failures, and a function that builds its command line with
// its files under `dir`.
struct Server {
  const char* name;
  std::vector<std::string> (*argv)(const std::string& dir);
};

// The server's command line with a ready file in `dir`.
std::vector<std::string> WithReadyFile(const Server& server, const std::string& dir) {
  std::vector<std::string> argv = server.argv(dir);
  argv.insert(argv.end(), {"--ready-file", dir + "/ready"});
  return argv;
}

const Server kServers[] = {
    {"tessadon-sim serve",
     [](const std::string& dir) {
       // Port 0 lets the kernel pick a free port, so the test learns the real one from the READY
       // message.
       return std::vector<std::string>{TESSADON_SIM_PATH, "serve", "--state", dir + "/state",
                                       "--listen", "127.0.0.1:0"};
     }},
    {"tessadon listen",
     [](const std::string& dir) {
       return std::vector<std::string>{TESSADON_CLI_PATH, "listen", "--listen", "127.0.0.1:0",
                                       "--out", dir + "/reports"};
     }},
};

constexpr auto kStartTimeout = std::chrono::seconds(60);

TEST(ServiceNotify, ReadyOnceServingThenStoppingOnSigterm) {
  for (const Server& server : kServers) {
    SCOPED_TRACE(server.name);
    TempDir dir;
    const std::string socket_path = dir.path().string() + "/notify";
    NotifySocket manager(socket_path);
    ChildProcess child(WithReadyFile(server, dir.path().string()),
                       {"NOTIFY_SOCKET=" + socket_path});

    const std::string ready = manager.Receive(kStartTimeout);
    const std::string prefix = "READY=1\nSTATUS=listening on 127.0.0.1:";
    ASSERT_EQ(ready.compare(0, prefix.size(), prefix), 0) << ready;
    // Ready means calls are accepted already.
    EXPECT_TRUE(Connects(std::stoi(ready.substr(prefix.size()))));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ready"));

    ASSERT_TRUE(child.Signal(SIGTERM));
    EXPECT_EQ(manager.Receive(kStartTimeout), "STOPPING=1\nSTATUS=stopping");
    ChildResult result;
    ASSERT_TRUE(child.Wait(std::chrono::seconds(30), &result));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ready"));
  }
}

// A unit waiting for READY=1 that never comes would only time out: the
// server says why at once instead.
TEST(ServiceNotify, UnreachableManagerIsAnError) {
  for (const Server& server : kServers) {
    SCOPED_TRACE(server.name);
    TempDir dir;
    ChildProcess child(WithReadyFile(server, dir.path().string()),
                       {"NOTIFY_SOCKET=" + dir.path().string() + "/nobody"});
    ChildResult result;
    ASSERT_TRUE(child.Wait(kStartTimeout, &result));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("cannot notify the service manager"), std::string::npos)
        << result.err;
    // Written before the manager was found missing: not left naming a port
    // nobody serves.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ready"));
  }
}

}  // namespace

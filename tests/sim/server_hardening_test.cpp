// The server against hostile or unlucky clients: sessions that must not
// pass to another connection, running out of file descriptors, password
// guessing, large requests before login, a second server on the same port,
// the file size limit, and core dumps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "sample_calls.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Forwards each connection made to it to the simulator, always from the
// same local port and one connection at a time, so that every connection
// through it has the same peer string at the simulator. A connection to
// the simulator ends with a reset, which leaves no TIME_WAIT behind and
// lets the next one bind the port again.
class SamePortRelay {
 public:
  explicit SamePortRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = LocalPort(listener_);
    thread_ = std::thread([this] { Run(); });
  }
  ~SamePortRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The local ports of the connections made to the simulator so far.
  std::vector<int> SourcePorts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_ports_;
  }

  bool WaitEnded(int count, std::chrono::seconds within = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_cv_.wait_for(lock, within, [&] { return ended_ >= count; });
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }

  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int downstream = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (downstream < 0) continue;
      Relay(downstream);
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
      ended_cv_.notify_all();
    }
  }

  void Relay(int downstream) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(upstream, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from = Loopback(source_port_);
    sockaddr_in to = Loopback(upstream_port_);
    if (::bind(upstream, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      source_port_ = LocalPort(upstream);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        source_ports_.push_back(source_port_);
      }
      Pump(downstream, upstream);
    }
    linger reset{1, 0};
    ::setsockopt(upstream, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(upstream);
    ::close(downstream);
  }

  // Copies bytes both ways until either side closes.
  void Pump(int a, int b) {
    char buffer[64 * 1024];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = ::send(p[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent),
                                   MSG_NOSIGNAL);
          if (m <= 0) return;
          sent += m;
        }
      }
    }
  }

  const int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  int source_port_ = 0;  // 0 until the first connection picked one
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::vector<int> source_ports_;
  int ended_ = 0;
  std::thread thread_;
};

// A CA, a server certificate and two client certificates, a and b.
class TlsFiles {
 public:
  TlsFiles() {
    const std::string script =
        "set -e; cd '" + dir_.path().string() + "'\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san\n"
        "for who in server a b; do\n"
        "  openssl req $key -keyout $who.key -out $who.csr -subj /CN=$who 2>/dev/null\n"
        "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out $who.pem -days 2 -extfile san 2>/dev/null\n"
        "done\n";
    made_ = RunChild({"/bin/sh", "-c", script}).exit_code == 0;
  }
  bool made() const { return made_; }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::vector<std::string> ServerFlags() const {
    return {"--tls-cert", Path("server.pem"), "--tls-key", Path("server.key"), "--client-ca",
            Path("ca.pem")};
  }
  // A stub on a connection of its own, with client certificate `who`.
  std::unique_ptr<Stub> Client(const std::string& target, const std::string& who) const {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ReadWholeFile(Path("ca.pem"));
    ssl.pem_private_key = ReadWholeFile(Path(who + ".key"));
    ssl.pem_cert_chain = ReadWholeFile(Path(who + ".pem"));
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetSslTargetNameOverride("localhost");
    return pb::DeviceManagment::NewStub(
        grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args));
  }

 private:
  TempDir dir_;
  bool made_ = false;
};

class ConnectionSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitState(state_.path()).exit_code, 0); }
  TempDir state_;
};

TEST_F(ConnectionSessionsTest, ANewConnectionFromTheSamePortStartsWithoutASession) {
  TlsFiles tls;
  ASSERT_TRUE(tls.made());
  for (bool mutual_tls : {false, true}) {
    SCOPED_TRACE(mutual_tls ? "mutual TLS, another client certificate" : "plaintext");
    SimProcess sim(state_.path(), mutual_tls ? tls.ServerFlags() : std::vector<std::string>{});
    ASSERT_TRUE(sim.started()) << sim.Log();
    SamePortRelay relay(PortOf(sim.address()));
    auto client = [&](const std::string& who) {
      return mutual_tls ? tls.Client(relay.address(), who)
                        : pb::DeviceManagment::NewStub(OwnChannel(relay.address()));
    };
    {
      auto first = client("a");
      ASSERT_TRUE(Login(first.get()));
      ASSERT_TRUE(CallSample(first.get(), kGetDeviceNetwork).ok());
    }  // its connection closes
    ASSERT_TRUE(relay.WaitEnded(1));
    auto second = client("b");
    EXPECT_EQ(CallSample(second.get(), kGetDeviceNetwork).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    ASSERT_TRUE(Login(second.get()));
    EXPECT_TRUE(CallSample(second.get(), kGetDeviceNetwork).ok());
    const std::vector<int> ports = relay.SourcePorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], ports[1]);  // the simulator saw the same peer twice
    EXPECT_EQ(sim.Stop(), 0) << sim.Log();
  }
}

TEST_F(ConnectionSessionsTest, ClientsOfAUnixSocketDoNotShareALogin) {
  TempDir dir;
  const std::string address = "unix:" + (dir.path() / "sim.sock").string();
  SimProcess sim(state_.path(), address, {});
  ASSERT_TRUE(sim.started()) << sim.Log();
  EXPECT_EQ(sim.address(), address);
  EXPECT_NE(sim.Log().find("listening on " + address), std::string::npos) << sim.Log();
  auto a = pb::DeviceManagment::NewStub(OwnChannel(address));
  ASSERT_TRUE(Login(a.get()));
  ASSERT_TRUE(CallSample(a.get(), kGetDeviceNetwork).ok());
  // Every client of a unix socket has the peer "unix:": while two are
  // connected, neither can be told apart, and b cannot log in.
  auto b = pb::DeviceManagment::NewStub(OwnChannel(address));
  EXPECT_EQ(CallSample(b.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(Login(b.get()));
  EXPECT_EQ(CallSample(b.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(sim.Stop(), 0) << sim.Log();
}

// get_device_info on a fresh connection, within a second.
bool Serves(const std::string& address) {
  auto stub = pb::DeviceManagment::NewStub(OwnChannel(address));
  Deadline context(std::chrono::seconds(1));
  pb::DeviceInfoResponse info;
  return stub->get_device_info(&context, pb::EmptyMessage(), &info).ok();
}

// A login and a call that needs one on a fresh connection, within 2 s each.
bool LogsInAndCalls(const std::string& address) {
  auto stub = pb::DeviceManagment::NewStub(OwnChannel(address));
  pb::UserMessage request;
  request.set_username(kSimUser);
  request.set_password(kSimPassword);
  pb::StatusResponse response;
  Deadline context(std::chrono::seconds(2));
  if (!stub->login(&context, request, &response).ok() || response.status() != pb::SUCCESS)
    return false;
  Deadline call(std::chrono::seconds(2));
  pb::NetworkMessage network;
  return stub->get_device_network(&call, pb::EmptyMessage(), &network).ok();
}

// Seconds until `served` is true, trying for 20 s; -1: never.
double SecondsUntil(const std::function<bool()>& served) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (served())
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return -1.0;
}

sockaddr_in LoopbackPort(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connection that has made the HTTP/2 handshake (the client preface, the
// settings both ways) and then says nothing; -1 when the server refused it.
int HandshakenConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static const char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  static const char kSettingsAck[] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
  std::string hello(kPreface, sizeof kPreface - 1);
  hello.append(kSettings, sizeof kSettings);
  const sockaddr_in a = LoopbackPort(port);
  const timeval within{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
  char frame[9];
  // The server's settings frame comes first.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
      ::recv(fd, frame, sizeof frame, MSG_WAITALL) != sizeof frame ||
      frame[3] != 4 ||
      ::send(fd, kSettingsAck, sizeof kSettingsAck, MSG_NOSIGNAL) != sizeof kSettingsAck) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ConnectionLimitTest, AfterMoreConnectionsThanDescriptorsNewClientsAreServedAgain) {
  TempDir state;
  SimProcess sim(state.path(), "127.0.0.1:0", {},
                   {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const int port = PortOf(sim.address());
  std::vector<int> idle;
  for (int i = 0; i < 320; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_in a = LoopbackPort(port);
    // The kernel completes the connection whether or not the server takes it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      idle.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  EXPECT_GT(idle.size(), 256u);
  // The server has taken them all when it refuses some (or, unfixed, when
  // it ran out of descriptors).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim.Log().find("refusing connections") == std::string::npos &&
         sim.Log().find("Too many open files") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(sim.Log().find("refusing connections"), std::string::npos) << sim.Log();
  const auto serves = [&] { return Serves(sim.address()); };
  // The idle ones, having sent nothing, give way while they stay open.
  const double while_open = SecondsUntil(serves);
  RecordProperty("served_while_open_ms", static_cast<int>(while_open * 1000));
  EXPECT_GE(while_open, 0) << "not served while the idle connections were open\n" << sim.Log();
  EXPECT_LT(while_open, 5) << sim.Log();
  for (int fd : idle) ::close(fd);
  const double after_close = SecondsUntil(serves);
  RecordProperty("served_after_ms", static_cast<int>(after_close * 1000));
  EXPECT_GE(after_close, 0) << "not served after the idle connections closed\n" << sim.Log();
  EXPECT_LT(after_close, 5) << sim.Log();
  EXPECT_EQ(sim.Stop(), 0) << sim.Log();
}

// Connections that speak HTTP/2 are not silent; those that never log in
// give way all the same, and a logged-in one among them stays.
TEST(ConnectionLimitTest, ConnectionsThatNeverLogInGiveWayAndSessionsStay) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), "127.0.0.1:0", {},
                 {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  // The oldest connection: the first to go if sessions did not count.
  auto logged_in = sim.Client(true);
  ASSERT_NE(logged_in, nullptr);
  ASSERT_TRUE(CallSample(logged_in.get(), kGetDeviceNetwork).ok());
  std::vector<int> idle;
  int refused = 0;
  for (int i = 0; i < 320; ++i) {
    const int fd = HandshakenConnection(PortOf(sim.address()));
    if (fd >= 0) {
      idle.push_back(fd);
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "the server took every connection";
  EXPECT_GT(idle.size(), 128u);
  const double while_open = SecondsUntil([&] { return LogsInAndCalls(sim.address()); });
  RecordProperty("logged_in_while_open_ms", static_cast<int>(while_open * 1000));
  EXPECT_GE(while_open, 0) << "no login while the connections were open\n" << sim.Log();
  EXPECT_LT(while_open, 5) << sim.Log();
  EXPECT_TRUE(CallSample(logged_in.get(), kGetDeviceNetwork).ok()) << sim.Log();
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(sim.Stop(), 0) << sim.Log();
}

TEST(LoginBruteForceTest, GuessesFromManyConnectionsAreRefusedUncheckedAfterAFewFailures) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), {"--login-free-failures", "3", "--login-delay-ms", "300"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string wrong = "guess-Nr-0042";
  std::atomic<int> checked{0}, throttled{0}, other{0};
  // Guessing goes on for 2 s, and then until an answer after that says that
  // more than a second is left: the right password below must come while a
  // wait lasts, however slowly this machine runs the guesses.
  std::atomic<bool> long_wait{false};
  std::vector<std::thread> guessers;
  const auto start = std::chrono::steady_clock::now();
  auto guessing = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed < std::chrono::seconds(2) ||
           (!long_wait && elapsed < std::chrono::seconds(15));
  };
  for (int t = 0; t < 32; ++t) {
    guessers.emplace_back([&] {
      auto stub = sim.Client(false);
      for (int i = 0; i < 800 && guessing(); ++i) {
        pb::UserMessage request;
        request.set_username(kSimUser);
        request.set_password(wrong);
        pb::StatusResponse response;
        Deadline context;
        grpc::Status status = stub->login(&context, request, &response);
        if (status.ok() && response.status() == pb::FAILURE) {
          ++checked;
        } else if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++throttled;
          std::smatch seconds;
          const std::string message = status.error_message();
          if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(2) &&
              std::regex_search(message, seconds, std::regex("try again in ([0-9]+) s")) &&
              std::stoi(seconds[1]) >= 2)
            long_wait = true;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& g : guessers) g.join();
  RecordProperty("checked", checked.load());
  RecordProperty("throttled", throttled.load());
  // The free failures (as many at once as there are connections at most),
  // then one after each wait of 0.3, 0.6, 1.2 s and the one that began the
  // long wait.
  EXPECT_LE(checked.load(), 32 + 4);
  EXPECT_GE(checked.load(), 3);
  EXPECT_GT(throttled.load(), 100);
  EXPECT_EQ(other.load(), 0);

  // The right password is refused too while the wait lasts, and then
  // accepted.
  auto stub = sim.Client(false);
  pb::UserMessage request;
  request.set_username(kSimUser);
  request.set_password(kSimPassword);
  pb::StatusResponse response;
  Deadline context;
  const auto asked = std::chrono::steady_clock::now();
  grpc::Status status = stub->login(&context, request, &response);
  ASSERT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  std::smatch wait;
  const std::string message = status.error_message();
  ASSERT_TRUE(std::regex_match(
      message, wait,
      std::regex("too many failed logins from ipv4:127\\.0\\.0\\.1; try again in ([0-9]+) s")))
      << message;
  EXPECT_EQ(CallSample(stub.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // Accepted once the wait is over (its seconds are rounded up), not before.
  const std::chrono::seconds wait_seconds(std::stoi(wait[1]));
  const auto until = asked + wait_seconds + std::chrono::seconds(20);
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    accepted = Login(stub.get());
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(accepted);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, wait_seconds - std::chrono::seconds(1));
  EXPECT_TRUE(CallSample(stub.get(), kGetDeviceNetwork).ok());
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Log().find(wrong), std::string::npos);
}

// Sets an environment variable for the children started in its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RequestMemoryTest, ManyLargeRequestsBeforeLoginDoNotGrowTheServerWithoutBound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory swamps what is measured";
#endif
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  constexpr int kLimit = 32 << 20;
  constexpr int kRequests = 32;
  std::unique_ptr<SimProcess> sim;
  {
    // Freed memory goes back at once under AddressSanitizer too, so that
    // the resident size tells what was held at the same time.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ScopedEnv env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4");
    sim = std::make_unique<SimProcess>(
        state.path(), "127.0.0.1:0",
        std::vector<std::string>{"--max-request-bytes", std::to_string(kLimit)});
  }
  ASSERT_TRUE(sim->started()) << sim->Log();
  const long before_kib = sim->StatusKib("VmHWM:");

  // One serialized request, shared by every call.
  pb::UpgradeRequest upload;
  upload.set_filename("big.bin");
  upload.set_binarycontent(std::string(kLimit - (64 << 10), 'u'));
  upload.set_sha256(std::string(32, '\0'));
  upload.set_fileop(pb::UpgradeRequest::NEW);
  upload.set_modelresource(false);
  const std::string bytes = upload.SerializeAsString();
  grpc::Slice slice(bytes);
  const grpc::ByteBuffer request(&slice, 1);

  // Each on a connection of its own, all at once.
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  std::vector<std::unique_ptr<Deadline>> contexts;
  std::vector<grpc::ByteBuffer> responses(kRequests);
  std::vector<grpc::Status> statuses(kRequests);
  std::vector<std::unique_ptr<grpc::GenericClientAsyncResponseReader>> calls;
  for (int i = 0; i < kRequests; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxSendMessageSize(kLimit);
    stubs.push_back(std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(sim->address(), grpc::InsecureChannelCredentials(), args)));
    contexts.push_back(std::make_unique<Deadline>(std::chrono::seconds(60)));
    calls.push_back(stubs[i]->PrepareUnaryCall(
        contexts[i].get(), pb::DeviceManagment::method_paths[kUpgrade], request, &cq));
  }
  for (int i = 0; i < kRequests; ++i) {
    calls[i]->StartCall();
    calls[i]->Finish(&responses[i], &statuses[i], reinterpret_cast<void*>(std::intptr_t{i}));
  }
  for (int i = 0; i < kRequests; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  cq.Shutdown();
  const long grown_mib = (sim->StatusKib("VmHWM:") - before_kib) / 1024;
  RecordProperty("grown_mib", static_cast<int>(grown_mib));
  // Every request was refused: login first, or the memory quota.
  for (const grpc::Status& status : statuses) {
    const grpc::StatusCode code = status.error_code();
    EXPECT_TRUE(code == grpc::StatusCode::UNAUTHENTICATED ||
                code == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                code == grpc::StatusCode::UNAVAILABLE)
        << code << " " << status.error_message();
  }
  // Unbounded, the server holds more than all of them at once (1 GiB).
  EXPECT_LT(grown_mib, kRequests * (kLimit >> 20)) << "grown by " << grown_mib << " MiB";
  // And the server serves on once they are gone, a request of the largest
  // size included.
  upload.set_sha256(Digest(upload.binarycontent()));
  grpc::Status status(grpc::StatusCode::UNKNOWN, "no login");
  pb::UpgradeResponse response;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (auto stub = sim->Client(true)) {
      Deadline context;
      status = stub->upgrade(&context, upload, &response);
      if (status.ok()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(response.code(), pb::UpgradeResponse::OK);
  EXPECT_EQ(sim->Stop(), 0) << sim->Log();
}

TEST(ListenTest, ASecondServerOnAnAddressInUseFailsAndNamesIt) {
  TempDir state, other, dir;
  SimProcess sim(state.path());
  ASSERT_TRUE(sim.started()) << sim.Log();
  ChildResult second =
      RunChild({SimPath(), "serve", "--state", other.path().string(), "--listen", sim.address()},
               {}, {}, std::chrono::seconds(30));
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("cannot serve on " + sim.address() + ": the address is already in use"),
            std::string::npos)
      << second.err;

  const std::string unix_address = "unix:" + (dir.path() / "sim.sock").string();
  SimProcess on_unix(state.path() / "u", unix_address, {});
  ASSERT_TRUE(on_unix.started()) << on_unix.Log();
  ChildResult third =
      RunChild({SimPath(), "serve", "--state", other.path().string(), "--listen", unix_address},
               {}, {}, std::chrono::seconds(30));
  EXPECT_EQ(third.exit_code, 1) << third.err;
  EXPECT_NE(third.err.find("cannot serve on " + unix_address), std::string::npos) << third.err;

  // Both first servers still have their address to themselves.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(Serves(sim.address()));
    EXPECT_TRUE(Serves(unix_address));
  }
}

TEST(ServeUnderFileSizeLimitTest, AnUploadPastTheLimitIsOutOfSpaceAndTheServerServesOn) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), "127.0.0.1:0", {},
                   {"/usr/bin/prlimit", "--fsize=1048576", "--"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(true);
  ASSERT_NE(stub, nullptr);
  const std::string content(2 << 20, 'f');
  pb::UpgradeResponse response;
  {
    Deadline context;
    grpc::Status status =
        stub->upgrade(&context, UpgradeChunk("firmware.bin", content, false), &response);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << sim.Log();
  }
  EXPECT_EQ(response.code(), pb::UpgradeResponse::OUTOF_SPACE);
  EXPECT_TRUE(CallSample(stub.get(), kGetDeviceNetwork).ok());
  {
    Deadline context;
    ASSERT_TRUE(stub->upgrade(&context, UpgradeChunk("small.bin", "abc", false), &response).ok());
    EXPECT_EQ(response.code(), pb::UpgradeResponse::OK);
  }
  EXPECT_EQ(sim.Stop(), 0) << sim.Log();
}

// The real user id of a process, from /proc/PID/status ("Uid: R E S F").
long RealUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

TEST(CoreDumpTest, TheServerIsNotDumpable) {
  // The kernel gives the /proc files of a process that is not dumpable to
  // root, so the check needs the simulator to run as another user: as
  // ourselves, or as nobody when the suite runs as root.
  TempDir dir;
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path() / "state").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir.path() / "state").c_str(), 65534, 65534), 0);
  }
  std::vector<std::string> argv = wrapper;
  for (const std::string& arg : {SimPath(), std::string("serve"), std::string("--state"),
                                 (dir.path() / "state").string(), std::string("--listen"),
                                 std::string("127.0.0.1:0")})
    argv.push_back(arg);
  ChildProcess sim(argv);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sim.Stderr().find("listening on") == std::string::npos &&
         !sim.Wait(std::chrono::milliseconds(0), nullptr) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(sim.Stderr().find("listening on"), std::string::npos) << sim.Stderr();
  const std::string proc = "/proc/" + std::to_string(sim.pid());
  ASSERT_NE(RealUid(sim.pid()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the simulator's /proc files belong to its user: it is dumpable";
  ASSERT_TRUE(sim.Signal(SIGTERM));
  ChildResult ended;
  ASSERT_TRUE(sim.Wait(std::chrono::seconds(60), &ended));
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace tessadon_test

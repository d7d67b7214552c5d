// Login, sessions per connection, reboot, the credentials set by init, and
// the session table and login throttle underneath.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "sample_calls.h"
#include "common/auth/login_throttle.h"
#include "sim/sessions/session_table.h"
#include "sim_process.h"

namespace tessadon_test {
namespace {

// Runs the simulator on a state directory and calls it over gRPC to check login, sessions, reboot
// and init, then tests the peer helpers, SessionTable and LoginThrottle directly. The fixture
// prepares a fresh directory with init before starting the simulator on it, so credentials reach
// it through that directory and no session carries over between tests. The endpoint tests open
// real local sockets and compare them with the spelling of gRPC peer strings. The throttle tests
// pass in every time point themselves, so waits of seconds are checked without sleeping.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitState(state_.path()).exit_code, 0);
    sim_ = std::make_unique<SimProcess>(state_.path());
    ASSERT_TRUE(sim_->started()) << sim_->Log();
  }
  // Declared before sim_ because members are destroyed in reverse order: the simulator object goes
  // first, while its directory still exists.
  TempDir state_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(SessionsTest, EveryMethodButDeviceInfoNeedsALogin) {
  auto stub = sim_->Client(/*login=*/false);
  for (int i = 0; i < kMethodCount; ++i) {
    // A login that succeeded here would open a session on this connection, and the methods after
    // it would no longer be refused.
    if (i == kLogin) continue;
    grpc::Status status = CallSample(stub.get(), i);
    if (i == kGetDeviceInfo) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << "method " << i;
      EXPECT_EQ(status.error_message(), "login required") << "method " << i;
    }
  }
  ASSERT_TRUE(Login(stub.get()));
  for (int i = 0; i < kMethodCount; ++i) {
    grpc::Status status = CallSample(stub.get(), i);
    EXPECT_TRUE(status.ok()) << "method " << i << ": " << status.error_message();
    // Without a new login right here, the methods numbered above kRebootDevice would be answered
    // UNAUTHENTICATED and fail the loop.
    if (i == kRebootDevice) {
      ASSERT_TRUE(Login(stub.get()));  // reboot_device ended the session
    }
  }
}

TEST_F(SessionsTest, WrongCredentialsAnswerFailureAndLeaveNoPasswordInTheLog) {
  auto stub = sim_->Client(false);
  const std::string wrong = "Wr0ngPassw0rd-xyzzy";
  EXPECT_FALSE(Login(stub.get(), kSimUser, wrong));
  // Pairing the right password with an unknown user sends the real password through the failure
  // path too, which gives the last log check below something to catch.
  EXPECT_FALSE(Login(stub.get(), "intruder", kSimPassword));
  EXPECT_FALSE(Login(stub.get(), kSimUser, ""));
  pb::StatusResponse response;
  Deadline context;
  EXPECT_EQ(stub->read_iic_user_data(&context, pb::EmptyMessage(), nullptr).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // The log is read only after the simulator has ended, so it also holds what was written while
  // stopping.
  ASSERT_EQ(sim_->Stop(), 0);
  const std::string log = sim_->Log();
  // Shows that the failures did reach the log; on an empty log the two checks for absent passwords
  // would pass without proving anything.
  EXPECT_NE(log.find("wrong user name or password"), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find(kSimPassword), std::string::npos);
}

TEST_F(SessionsTest, SessionsBelongToTheirConnection) {
  auto first = sim_->Client(true);
  auto second = sim_->Client(false);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(CallSample(first.get(), kGetDeviceNetwork).ok());
  EXPECT_EQ(CallSample(second.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(SessionsTest, RebootEndsEverySessionAndStartsANewBootTime) {
  auto first = sim_->Client(true);
  auto second = sim_->Client(true);
  ASSERT_TRUE(first && second);
  // get_device_info needs no login, so this works on the same stub both before and after the
  // reboot has ended the session.
  auto startup = [&] {
    Deadline context;
    pb::DeviceInfoResponse info;
    EXPECT_TRUE(first->get_device_info(&context, pb::EmptyMessage(), &info).ok());
    return info.startup();
  };
  const std::int64_t before = startup();
  // Move the clock forward, so the boot time after the reboot must differ.
  pb::TimeRequest time;
  time.set_timeutc("2040-01-01T00:00:00Z");
  pb::StatusResponse response;
  {
    Deadline context;
    ASSERT_TRUE(first->set_rtc_time(&context, time, &response).ok());
    ASSERT_EQ(response.status(), pb::SUCCESS);
  }
  // Setting the clock alone must not move the reported boot time; only the reboot may.
  EXPECT_EQ(startup(), before);
  {
    Deadline context;
    ASSERT_TRUE(first->reboot_device(&context, pb::EmptyMessage(), &response).ok());
    EXPECT_EQ(response.status(), pb::SUCCESS);
  }
  // The boot time is in Unix seconds: 2040-01-01 is 25567 days after 1970-01-01, times 86400. The
  // check is "at least" because the clock runs on between setting it and the reboot.
  EXPECT_GE(startup(), 2208988800);  // 2040-01-01
  EXPECT_EQ(CallSample(first.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // The second client never asked for the reboot, yet its session is gone as well. It can then log
  // in again through the stub it already has.
  EXPECT_EQ(CallSample(second.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(Login(second.get()));
  EXPECT_TRUE(CallSample(second.get(), kGetDeviceNetwork).ok());
}

TEST(InitTest, RefusesToReplaceAUserUnlessForced) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  ChildResult again = InitState(state.path());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("--force"), std::string::npos);
  EXPECT_EQ(InitState(state.path(), {"--force"}).exit_code, 0);
  // Masking with perms::all drops the set-uid, set-gid and sticky bits, so that only the rwx bits
  // are compared: 0600 for the file and 0700 for the directory. This runs after the forced init,
  // so a replaced credentials file is held to the same rule.
  EXPECT_EQ(std::filesystem::status(state.path() / "credentials").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(state.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The simulator must start even on a directory that init never touched; having no user means that
// logins are refused, not that they are skipped.
TEST(InitTest, WithoutAUserEveryLoginFails) {
  TempDir state;
  SimProcess sim(state.path());
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(false);
  EXPECT_FALSE(Login(stub.get()));
  EXPECT_EQ(CallSample(stub.get(), kGetDeviceNetwork).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

// Exit code 2 for the unknown flag differs from the 1 that init gives when it refuses to replace a
// user.
TEST(InitTest, PasswordComesFromAFileAndNeverFromTheCommandLine) {
  TempDir state;
  const auto file = state.path() / "pw";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before init reads it. The password is followed by a newline here, so the login below
    // works only if init leaves that newline out of the password.
    std::ofstream(file) << kSimPassword << "\n";
  }
  ChildResult r = RunChild({SimPath(), "init", "--state", (state.path() / "s").string(), "--user",
                            kSimUser, "--password-file", file.string(), "--iterations", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  SimProcess sim(state.path() / "s");
  ASSERT_TRUE(sim.started());
  EXPECT_NE(sim.Client(true), nullptr);
  // There is no flag that takes the password itself.
  EXPECT_EQ(RunChild({SimPath(), "init", "--state", (state.path() / "t").string(), "--user",
                      kSimUser, "--password", kSimPassword})
                .exit_code,
            2);
}

using tessadon::sim::Caller;
using tessadon::tools::LoginThrottle;
using tessadon::sim::PeerAddress;
using tessadon::sim::PeerEndpoint;
using tessadon::sim::SocketEndpoint;
using tessadon::sim::SessionTable;
using tessadon::tools::ThrottlePolicy;
using std::chrono::milliseconds;

// Percent escapes are decoded first, so %5B, %5D and %25 become brackets and a percent sign. An
// IPv6 port is recognised only after a closing bracket: in "ipv6:::1" the last ":1" belongs to the
// address and stays. An IPv6 zone such as %eth0 is kept, while all unix paths collapse to "unix:".
TEST(PeerAddressTest, DropsThePortAndNothingElse) {
  for (const auto& [peer, address] : std::vector<std::pair<std::string, std::string>>{
           {"ipv4:127.0.0.1:40312", "ipv4:127.0.0.1"},
           {"ipv6:%5B::1%5D:5000", "ipv6:[::1]"},
           {"ipv6:[::1]:5000", "ipv6:[::1]"},
           {"ipv6:%5Bfe80::1%25eth0%5D:80", "ipv6:[fe80::1%eth0]"},
           {"ipv6:::1", "ipv6:::1"},
           {"unix:", "unix:"},
           {"unix:/run/cam.sock", "unix:"},
           {"ipv4:10.0.0.7", "ipv4:10.0.0.7"},
           {"", ""}}) {
    EXPECT_EQ(PeerAddress(peer), address) << peer;
  }
}

// A listening socket on `host` (an IPv4 or IPv6 address), a client
// connected to it from `from`, and the server's end; -1s when it cannot.
struct Connected {
  Connected(int family, const char* host, int from_family, const char* from) {
    sockaddr_storage address{};
    // Port 0 lets the kernel pick a free port; getsockname below reads the choice back so that the
    // client knows where to connect.
    socklen_t length = Address(family, host, 0, &address);
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    const int port = ntohs(family == AF_INET
                               ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                               : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    // The same buffer is reused for the client's target, so the listener's port has to be read out
    // of it before this call.
    length = Address(from_family, from, port, &address);
    client = ::socket(from_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect finishes as soon as the kernel has queued the connection in the backlog,
    // so one thread can connect first and accept afterwards.
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
      return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // getsockname takes the buffer's capacity through length and overwrites it with the size used,
    // so it is reset to the full buffer first.
    length = sizeof address;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&address), &length);
    // The client's local port is the peer port seen from the server's end, which is what the
    // expected endpoint is built from.
    client_port = ntohs(from_family == AF_INET
                            ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  // An early return in the constructor may leave some sockets open and others at -1; only the
  // opened ones are closed.
  ~Connected() {
    for (int fd : {server, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Writes into storage large enough for either family and returns the size that bind and connect
  // expect for the chosen one. The host must be a numeric address, as inet_pton resolves no names.
  static socklen_t Address(int family, const char* host, int port, sockaddr_storage* out) {
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(out);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, host, &a->sin_addr);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    return sizeof *a;
  }
  // These defaults are in place before the constructor body runs, so server is 0 or more only if
  // every step up to accept succeeded.
  int listener = -1, client = -1, server = -1, client_port = 0;
};

// PeerEndpoint starts from a gRPC peer string and SocketEndpoint from a descriptor, and both must
// give the same text for one connection. The zone is therefore dropped here, unlike in
// PeerAddress: "%5Bfe80::1%252%5D:80" decodes to "[fe80::1%2]:80" and ends as "[fe80::1]:80".
TEST(PeerEndpointTest, ACallsPeerAndItsSocketAreSpelledAlike) {
  for (const auto& [peer, endpoint] : std::vector<std::pair<std::string, std::string>>{
           {"ipv4:127.0.0.1:40312", "ipv4:127.0.0.1:40312"},
           {"ipv6:%5B::1%5D:5000", "ipv6:[::1]:5000"},
           {"ipv6:%5Bfe80::1%25eth0%5D:80", "ipv6:[fe80::1]:80"},
           {"ipv6:%5Bfe80::1%252%5D:80", "ipv6:[fe80::1]:80"},
           {"unix:", "unix:"},
           {"unix:/run/cam.sock", "unix:"}}) {
    EXPECT_EQ(PeerEndpoint(peer), endpoint) << peer;
  }
  struct Case {
    const char* what;
    int family;
    const char* host;
    int from_family;
    const char* from;
    std::string spelled;  // before the port
  };
  for (const Case& c : {Case{"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "ipv4:127.0.0.1:"},
                        // gRPC names an IPv4 client of a dual-stack listener by IPv4.
                        Case{"dual stack", AF_INET6, "::", AF_INET, "127.0.0.1", "ipv4:127.0.0.1:"},
                        Case{"IPv6", AF_INET6, "::1", AF_INET6, "::1", "ipv6:[::1]:"}}) {
    SCOPED_TRACE(c.what);
    Connected connected(c.family, c.host, c.from_family, c.from);
    if (connected.server < 0 && c.family == AF_INET6) continue;  // no IPv6 on this machine
    ASSERT_GE(connected.server, 0);
    EXPECT_EQ(SocketEndpoint(connected.server), c.spelled + std::to_string(connected.client_port));
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(SocketEndpoint(pair[0]), "unix:");
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(SocketEndpoint(-1), "");
}

TEST(SessionTableTest, ASessionBelongsToItsConnectionNumberOnly) {
  std::set<std::int64_t> closed;
  SessionTable table(3, [&closed](std::int64_t c) { return closed.count(c) == 0; });
  EXPECT_FALSE(table.Begin({"unix:", 0}));  // a connection that cannot be told apart
  EXPECT_FALSE(table.Holds({"unix:", 0}));
  EXPECT_EQ(table.size(), 0u);
  ASSERT_TRUE(table.Begin({"ipv4:127.0.0.1:4000", 7}));
  EXPECT_TRUE(table.Holds({"ipv4:127.0.0.1:4000", 7}));
  // The same peer string on another connection is someone else.
  EXPECT_FALSE(table.Holds({"ipv4:127.0.0.1:4000", 8}));
  closed.insert(7);
  // Nobody told the table that connection 7 closed; Holds learns it from the callback, so a
  // session ends with its connection even while its entry is still stored.
  EXPECT_FALSE(table.Holds({"ipv4:127.0.0.1:4000", 7}));
  table.EndAll();
  EXPECT_EQ(table.size(), 0u);
}

// All sessions share the peer string "p", so only the connection number tells them apart. With
// room for 3 and no alive check yet, beginning 13 pushes out 10, the oldest.
TEST(SessionTableTest, ClosedConnectionsThenTheOldestMakeRoom) {
  std::set<std::int64_t> closed;
  SessionTable table(3);
  for (std::int64_t c : {10, 11, 12, 13}) ASSERT_TRUE(table.Begin({"p", c}));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.Holds({"p", 10}));
  EXPECT_TRUE(table.Holds({"p", 11}));

  // Told later how to check connections, the table drops closed ones first.
  table.SetAliveCheck([&closed](std::int64_t c) { return closed.count(c) == 0; });
  closed.insert(12);
  // The table holds 11, 12 and 13 and is full. By age alone 11 would go, but 12 is closed and
  // makes room instead.
  ASSERT_TRUE(table.Begin({"p", 14}));
  EXPECT_TRUE(table.Holds({"p", 11}));
  EXPECT_TRUE(table.Holds({"p", 13}));
  EXPECT_TRUE(table.Holds({"p", 14}));
  EXPECT_EQ(table.size(), 3u);
  ASSERT_TRUE(table.Begin({"p", 14}));  // again: nothing changes
  EXPECT_EQ(table.size(), 3u);
}

// MayHold gets an endpoint without a connection number, so it can only say that some session there
// may exist. Sessions begin with the escaped gRPC spelling and are found by the decoded one. Two
// sessions share port 5000, so losing one of them must not clear the endpoint.
TEST(SessionTableTest, AnEndpointMayHoldASessionWhileOneOfItsSessionsLasts) {
  SessionTable table(2);
  EXPECT_FALSE(table.MayHold("ipv6:[::1]:5000"));
  ASSERT_TRUE(table.Begin({"ipv6:%5B::1%5D:5000", 1}));
  ASSERT_TRUE(table.Begin({"ipv6:%5B::1%5D:5000", 2}));  // the same port, connected anew
  EXPECT_TRUE(table.MayHold("ipv6:[::1]:5000"));
  EXPECT_FALSE(table.MayHold("ipv6:[::1]:5001"));
  ASSERT_TRUE(table.Begin({"ipv4:127.0.0.1:4000", 3}));  // 1 makes room, 2 stays
  EXPECT_TRUE(table.MayHold("ipv6:[::1]:5000"));
  ASSERT_TRUE(table.Begin({"ipv4:127.0.0.1:4001", 4}));  // and 2
  EXPECT_FALSE(table.MayHold("ipv6:[::1]:5000"));
  EXPECT_TRUE(table.MayHold("ipv4:127.0.0.1:4000"));
  table.EndAll();
  EXPECT_FALSE(table.MayHold("ipv4:127.0.0.1:4000"));
}

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One failed attempt, made as soon as the throttle lets it.
  static void FailOnce(LoginThrottle* throttle, const std::string& address,
                       LoginThrottle::Clock::time_point* now) {
    // A WaitFor that returns zero lets the attempt through, and once waits apply it also claims
    // the turn. If there is a wait, the caller's clock is moved to its end and the throttle asked
    // again, so on return the clock stands at the moment of the failure.
    milliseconds wait = throttle->WaitFor(address, *now);
    if (wait.count() > 0) {
      *now += wait;
      wait = throttle->WaitFor(address, *now);
    }
    ASSERT_EQ(wait, milliseconds(0));
    throttle->Failed(address, *now);
  }
  // Three failures until the first wait, which is 1000 ms; each further failure doubles it up to
  // 8000 ms.
  ThrottlePolicy policy_{3, milliseconds(1000), milliseconds(8000), 4096};
  LoginThrottle::Clock::time_point now_ = LoginThrottle::Clock::now();
  const std::string address_ = "ipv4:10.0.0.7";
};

TEST_F(LoginThrottleTest, FailuresPastTheFreeOnesWaitLongerEachTime) {
  // From the third failure on, the wait is 1000 * 2^(n-3) ms, capped: 5 failures give 4000, and 7
  // give 8000 rather than 16000. The row with 70 checks that the cap holds where plain doubling
  // would no longer fit in 64 bits.
  const std::map<int, long> wait_after_failures = {{0, 0},    {1, 0},    {2, 0},
                                                   {3, 1000}, {4, 2000}, {5, 4000},
                                                   {6, 8000}, {7, 8000}, {70, 8000}};
  for (const auto& [failures, wait_ms] : wait_after_failures) {
    LoginThrottle throttle(policy_);
    auto now = now_;
    for (int i = 0; i < failures; ++i) FailOnce(&throttle, address_, &now);
    EXPECT_EQ(throttle.WaitFor(address_, now), milliseconds(wait_ms)) << failures;
    if (wait_ms == 0) continue;
    // Attempts during the wait are refused and do not make it longer.
    EXPECT_EQ(throttle.WaitFor(address_, now + milliseconds(wait_ms / 2)),
              milliseconds(wait_ms - wait_ms / 2));
    EXPECT_EQ(throttle.WaitFor(address_, now + milliseconds(wait_ms - 1)), milliseconds(1));
    // At the exact end of the wait the attempt is let through. That claims the turn and starts the
    // next wait, so this has to be the last question about this address.
    EXPECT_EQ(throttle.WaitFor(address_, now + milliseconds(wait_ms)), milliseconds(0));
    // Other addresses are not slowed down.
    EXPECT_EQ(throttle.WaitFor("ipv4:10.0.0.8", now), milliseconds(0));
  }
}

TEST_F(LoginThrottleTest, ASuccessClearsTheAddress) {
  LoginThrottle throttle(policy_);
  for (int i = 0; i < 5; ++i) FailOnce(&throttle, address_, &now_);
  const milliseconds wait = throttle.WaitFor(address_, now_);
  ASSERT_EQ(wait, milliseconds(4000));
  ASSERT_EQ(throttle.WaitFor(address_, now_ + wait), milliseconds(0));
  throttle.Succeeded(address_);
  // The clock has not moved past the old wait, yet these three failures go through at once because
  // the address starts afresh. Had the five earlier failures still counted, the wait would be 8000
  // instead of 1000.
  for (int i = 0; i < 3; ++i) FailOnce(&throttle, address_, &now_);
  EXPECT_EQ(throttle.WaitFor(address_, now_), milliseconds(1000));
}

TEST_F(LoginThrottleTest, OnceWaitsApplyAttemptsAtTheSameMomentGetOneGuess) {
  LoginThrottle throttle(policy_);
  // Before any failure the clients of one host log in side by side...
  for (int i = 0; i < 16; ++i) EXPECT_EQ(throttle.WaitFor(address_, now_), milliseconds(0));
  // ...and failures answered together are one step of the wait.
  for (int i = 0; i < 16; ++i) throttle.Failed(address_, now_);
  // All sixteen attempts were let through before the first failure was reported, so together they
  // reach only the first wait and not the cap.
  EXPECT_EQ(throttle.WaitFor(address_, now_), milliseconds(1000));
  now_ += milliseconds(1000);
  // After the wait one attempt is let through; the others wait for it.
  EXPECT_EQ(throttle.WaitFor(address_, now_), milliseconds(0));
  // The attempt just let through is counted as a failure in advance, so the next wait of 2000 ms
  // already runs for everyone else.
  EXPECT_EQ(throttle.WaitFor(address_, now_), milliseconds(2000));
  EXPECT_EQ(throttle.WaitFor(address_, now_ + milliseconds(500)), milliseconds(1500));
  // The announced failure arrives 100 ms later. It restarts the same 2000 ms from that moment, so
  // 2000 remain and not 1900, and it does not double the wait to 4000.
  throttle.Failed(address_, now_ + milliseconds(100));
  EXPECT_EQ(throttle.WaitFor(address_, now_ + milliseconds(100)), milliseconds(2000));
  // A failure reported without asking first counts too.
  LoginThrottle unasked(policy_);
  // No WaitFor came before these, so each failure counts by itself: the third gives 1000 and the
  // fourth 2000, even at one and the same moment.
  for (int i = 0; i < 4; ++i) unasked.Failed(address_, now_);
  EXPECT_EQ(unasked.WaitFor(address_, now_), milliseconds(2000));
}

// Refusals are logged once per wait, not once per attempt of a flood.
TEST_F(LoginThrottleTest, OnlyTheFirstRefusalOfAWaitIsMarkedForTheLog) {
  LoginThrottle throttle(policy_);
  for (int i = 0; i < 3; ++i) FailOnce(&throttle, address_, &now_);
  bool first = false;
  EXPECT_EQ(throttle.WaitFor(address_, now_, &first), milliseconds(1000));
  EXPECT_TRUE(first);
  EXPECT_EQ(throttle.WaitFor(address_, now_ + milliseconds(10), &first), milliseconds(990));
  EXPECT_FALSE(first);
  now_ += milliseconds(1000);
  // An attempt that is let through is no refusal, so the flag stays false. The failure after it
  // begins a new wait, whose first refusal is marked again.
  ASSERT_EQ(throttle.WaitFor(address_, now_, &first), milliseconds(0));
  EXPECT_FALSE(first);
  throttle.Failed(address_, now_);
  EXPECT_GT(throttle.WaitFor(address_, now_, &first), milliseconds(0));
  EXPECT_TRUE(first) << "a new wait is logged again";
}

TEST_F(LoginThrottleTest, TheAddressThatFailedLongestAgoMakesRoom) {
  // With one free failure a single failed attempt already brings a wait, so a remembered address
  // can be told from a forgotten one by one call.
  policy_.free_failures = 1;
  policy_.max_addresses = 2;
  LoginThrottle throttle(policy_);
  const std::vector<std::string> addresses = {"ipv4:10.0.0.1", "ipv4:10.0.0.2", "ipv4:10.0.0.3"};
  for (const std::string& a : addresses) {
    FailOnce(&throttle, a, &now_);
    // Distinct failure times make it clear which address failed longest ago.
    now_ += milliseconds(1);
  }
  // The failures lie at 0, 1 and 2 ms and the clock is now at 3, so the third address has 999 ms
  // left and the second 998. The first would have 997 left, but it was dropped when the third came
  // in and is treated as new.
  EXPECT_GT(throttle.WaitFor(addresses[2], now_), milliseconds(0));
  EXPECT_GT(throttle.WaitFor(addresses[1], now_), milliseconds(0));
  EXPECT_EQ(throttle.WaitFor(addresses[0], now_), milliseconds(0));
}

}  // namespace
}  // namespace tessadon_test

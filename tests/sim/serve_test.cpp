// The server around the device: command line, faults, request size limit,
// health service, graceful stop, TLS and mutual TLS.
#include <signal.h>

#include <future>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "killed_parent.h"
#include "sample_calls.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

// Runs the simulator binary as a child process and judges it from outside, by its exit code, its
// error output and the gRPC status of calls. Commands that should end by themselves go through
// RunChild, which hands back the exit code and the output. Servers that stay up are held in a
// SimProcess, and started() is checked before a client connects. Tests whose client logs in run
// InitState on the state folder first. The TLS tests share a fixture that makes new certificates
// with openssl for each test.
TEST(CommandLineTest, HelpVersionAndUsageErrors) {
  ChildResult help = RunChild({SimPath(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("serve"), std::string::npos);
  ChildResult serve_help = RunChild({SimPath(), "serve", "--help"});
  EXPECT_EQ(serve_help.exit_code, 0);
  EXPECT_NE(serve_help.out.find("--max-request-bytes"), std::string::npos);
  ChildResult version = RunChild({SimPath(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find(TESSADON_VERSION), std::string::npos);

  // The state path lies inside the temporary folder but is not created, so its absence after the
  // loop shows that refused commands leave nothing behind.
  TempDir dir;
  const std::string state = (dir.path() / "s").string();
  const auto bad_config = dir.path() / "bad.json";
  {
    // The temporary stream is flushed and closed at the end of the statement, so the child reads a
    // complete file.
    std::ofstream(bad_config) << R"({"no-such-flag": 1})";
  }
  // Most rows are otherwise complete and have one thing wrong. The --tls-key row names an existing
  // file but has no --tls-cert beside it, and the init row lacks the --user and --password-file
  // that the table further down passes.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"bogus"},
                                             {"serve"},
                                             {"serve", "--state", state, "--log-level", "loud"},
                                             {"serve", "--state", state, "--fault", "nope=5"},
                                             {"serve", "--state", state, "--fault", "login=BAD"},
                                             {"serve", "--state", state, "--fault", "login=2,delay=x"},
                                             {"serve", "--state", state, "--config", bad_config.string()},
                                             {"serve", "--state", state, "--tls-key", bad_config.string()},
                                             {"init", "--state", state}}) {
    std::vector<std::string> argv = {SimPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r = RunChild(argv);
    // Exit code 2 stands for a command line or config file that is refused. A well-formed command
    // that fails later exits with 1, as the status call at the end of this test does.
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(state));
  // Mistyped words are named with the nearest real one, and bad values
  // are refused, in the tool's words.
  {
    // Opening the file again truncates it, so only the misspelled key is left in it for the next
    // table.
    std::ofstream(bad_config) << R"({"lisen": "127.0.0.1:0"})";
  }
  // Pairs the arguments with a piece of the expected message. The last row uses the state path as
  // a password file, which works because nothing has created that path.
  const std::vector<std::pair<std::vector<std::string>, std::string>> mistyped = {
      {{"serv"}, "'serv' is not a command (did you mean serve?)"},
      {{"serve", "--state", state, "--config", bad_config.string()},
       "unknown key 'lisen' (did you mean listen?)"},
      {{"serve", "--state", state, "--fault", "set_management_server=5"},
       "(did you mean set_managment_server?)"},
      {{"serve", "--state", state, "--log-level", "wran"},
       "--log-level: unknown value 'wran' (did you mean warn?)"},
      {{"serve", "--state", state, "--report-concurrency", "abc"},
       "--report-concurrency: expected a whole number from 1 to 64, got 'abc'"},
      {{"serve", "--state", state, "--iic-bytes", "-1"},
       "--iic-bytes: expected a whole number from 0 to 1048576, got '-1'"},
      {{"serve", "--state", state, "--tls-cert", dir.path().string(), "--tls-key",
        bad_config.string()},
       "--tls-cert: '" + dir.path().string() + "' is a folder, not a file"},
      {{"init", "--state", state, "--user", "u", "--password-file", state},
       "--password-file: no file at '" + state + "'"},
  };
  for (const auto& [args, expected] : mistyped) {
    std::vector<std::string> argv = {SimPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r = RunChild(argv);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    // Checked over the whole error output, so a message with the right text still fails if one of
    // these phrases is added to it.
    for (const char* internal : {"INI", "not in range", "not in {", "File does not exist"})
      EXPECT_EQ(r.err.find(internal), std::string::npos) << r.err;
  }
  // The command is well formed and only the folder is missing, hence exit code 1 and a message
  // that names the path.
  ChildResult missing = RunChild({SimPath(), "status", "--state", state});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find(state), std::string::npos);
}

// A test killed midway takes its simulator with it, rather than leave it
// serving and posting reports on its own.
TEST(ServeTest, TheSimulatorEndsWhenTheTestThatStartedItIsKilled) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  const std::string why = EndsWithKilledParent(
      [&] {
        auto* sim = new SimProcess(state.path());  // never stopped: its test is killed
        return sim->started() ? sim->pid() : -1;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(why, "");
}

TEST(ServeTest, ABadNetworkFlagOrAnUnbindableAddressEndsWithAnError) {
  TempDir state;
  ChildResult bad_ip =
      RunChild({SimPath(), "serve", "--state", state.path().string(), "--ip", "10.0.0.256"});
  EXPECT_EQ(bad_ip.exit_code, 1);
  EXPECT_NE(bad_ip.err.find("10.0.0.256"), std::string::npos);
  // 192.0.2.1 is a documentation address no host of the suite has.
  ChildResult unbindable = RunChild(
      {SimPath(), "serve", "--state", state.path().string(), "--listen", "192.0.2.1:0"});
  // Port 0 asks for any free port, so a busy port cannot be the cause of this failure.
  EXPECT_EQ(unbindable.exit_code, 1);
  EXPECT_NE(unbindable.err.find("cannot serve on 192.0.2.1:0"), std::string::npos);
}

TEST(ServeTest, InjectedFaultsAnswerTheChosenStatusOrLate) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), {"--fault", "get_device_info=UNAVAILABLE", "--fault",
                                "get_anchor_box=delay=5000", "--fault",
                                "read_iic_user_data=data_loss,delay=1"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(true);
  ASSERT_NE(stub, nullptr);
  grpc::Status status = CallSample(stub.get(), kGetDeviceInfo);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "injected fault");
  EXPECT_EQ(CallSample(stub.get(), kReadIicUserData).error_code(), grpc::StatusCode::DATA_LOSS);
  {
    Deadline short_deadline(std::chrono::milliseconds(500));
    pb::AnchorBoxMessage box;
    EXPECT_EQ(stub->get_anchor_box(&short_deadline, pb::EmptyMessage(), &box).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  EXPECT_TRUE(CallSample(stub.get(), kGetDeviceNetwork).ok());  // other methods are untouched
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(ServeTest, StopLetsTheCallInFlightFinishAndRefusesNewOnes) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), {"--fault", "get_device_info=OK,delay=700"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(true);
  auto in_flight = std::async(std::launch::async, [&] {
    return CallSample(stub.get(), kGetDeviceInfo);
  });
  ASSERT_TRUE(sim.WaitForLog("arrived; injected delay")) << sim.Log();
  ASSERT_TRUE(sim.process().Signal(SIGTERM));
  grpc::Status status = in_flight.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  ChildResult result;
  ASSERT_TRUE(sim.process().Wait(std::chrono::seconds(20), &result));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find("stopped"), std::string::npos);
  EXPECT_FALSE(CallSample(stub.get(), kGetDeviceNetwork).ok());
}

// Returns the name of the response code if the call succeeded, or else the gRPC status number as
// text. One string comparison thus tells an answer from the upgrade method, such as SHA_ERROR,
// from a call refused by its size.
std::string Upgrade(Stub* stub, std::size_t size) {
  pb::UpgradeRequest r;
  r.set_filename("big.bin");
  r.set_binarycontent(std::string(size, 'b'));
  r.set_sha256(std::string(32, '\0'));  // the size check comes first
  r.set_fileop(pb::UpgradeRequest::NEW);
  r.set_modelresource(false);
  Deadline context;
  pb::UpgradeResponse response;
  grpc::Status status = stub->upgrade(&context, r, &response);
  return status.ok() ? pb::UpgradeResponse_UpgradeCode_Name(response.code())
                     : std::to_string(status.error_code());
}

TEST(ServeTest, RequestsOverTheLimitAreResourceExhausted) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  {
    SimProcess sim(state.path(), {"--max-request-bytes", "1048576"});
    ASSERT_TRUE(sim.started()) << sim.Log();
    auto stub = sim.Client(true);
    // The limit is 1048576 bytes: content of 1000000 leaves room for the other fields, while
    // 1100000 is over it by itself.
    EXPECT_EQ(Upgrade(stub.get(), 1000 * 1000), "SHA_ERROR");
    EXPECT_EQ(Upgrade(stub.get(), 1100 * 1000),
              std::to_string(grpc::StatusCode::RESOURCE_EXHAUSTED));
  }
  // The first server ended with its scope, so this one has the state folder to itself. It runs
  // with the default limit.
  SimProcess sim(state.path());
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(true);
  EXPECT_EQ(Upgrade(stub.get(), 5 << 20), "SHA_ERROR");  // past gRPC's 4 MiB default
}

TEST(ServeTest, HealthServiceReportsServingAndTheAddressIsAnnouncedAtAnyLogLevel) {
  TempDir state;
  SimProcess sim(state.path(), {"--log-level", "off"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  // Compares the whole log, so any further line at level "off" fails the test too.
  EXPECT_EQ(sim.Log(), "listening on " + sim.address() + "\n");
  // A generic stub sends raw bytes to a method given by its path, so no generated health classes
  // are needed.
  grpc::GenericStub stub(OwnChannel(sim.address()));
  grpc::CompletionQueue cq;
  Deadline context;
  grpc::ByteBuffer request;  // an empty HealthCheckRequest: the whole server
  grpc::Slice empty;
  // A default ByteBuffer holds no message at all, while one made from an empty slice is a message
  // of length zero, which is how protobuf encodes a message with no fields set.
  request = grpc::ByteBuffer(&empty, 1);
  auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Finish only registers the request for a result; response and status may be read once Next has
  // returned its tag.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(response.Dump(&slices).ok());
  std::string bytes;
  // The response may be spread over several slices, so they are joined before the comparison.
  for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // 0x08 is field number 1 with wire type varint (1 << 3 | 0), and 0x01 is its value.
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));  // status: SERVING
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path().string();
    // One CA signs both the server and the client certificate. The keys have no passphrase
    // (-nodes), so they can be loaded unattended.
    const std::string script =
        "set -e; cd '" + d + "'\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san\n"
        "for who in server client; do\n"
        "  openssl req $key -keyout $who.key -out $who.csr -subj /CN=$who 2>/dev/null\n"
        "  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out $who.pem -days 2 -extfile san 2>/dev/null\n"
        "done\n";
    ChildResult r = RunChild({"/bin/sh", "-c", script});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with
    // certificates missing.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string File(const char* name) { return ReadWholeFile(dir_.path() / name); }
  std::string Path(const char* name) { return (dir_.path() / name).string(); }

  // Returns true only if both the handshake and the call succeed. False does not say which of them
  // failed, so the tests also check a connection that must work.
  bool DeviceInfoOver(const std::string& target, bool with_client_cert) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = File("ca.pem");
    if (with_client_cert) {
      ssl.pem_private_key = File("client.key");
      ssl.pem_cert_chain = File("client.pem");
    }
    grpc::ChannelArguments args;
    // Channels in one process may otherwise share a connection to the same target; each call here
    // has to make its own handshake.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The target is an IP address and port; the override has the certificate checked for
    // "localhost", which is among its alternative names.
    args.SetSslTargetNameOverride("localhost");
    auto stub = pb::DeviceManagment::NewStub(
        grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args));
    return CallSample(stub.get(), kGetDeviceInfo).ok();
  }

  TempDir dir_;
  TempDir state_;
};

TEST_F(TlsTest, ServesTlsAndRefusesPlaintext) {
  SimProcess sim(state_.path(), {"--tls-cert", Path("server.pem"), "--tls-key", Path("server.key")});
  ASSERT_TRUE(sim.started()) << sim.Log();
  EXPECT_TRUE(DeviceInfoOver(sim.address(), false));
  auto plain = pb::DeviceManagment::NewStub(OwnChannel(sim.address()));
  EXPECT_FALSE(CallSample(plain.get(), kGetDeviceInfo).ok());
  EXPECT_EQ(sim.Log().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TlsTest, MutualTlsRequiresAClientCertificateOfTheCa) {
  SimProcess sim(state_.path(), {"--tls-cert", Path("server.pem"), "--tls-key",
                                 Path("server.key"), "--client-ca", Path("ca.pem")});
  ASSERT_TRUE(sim.started()) << sim.Log();
  EXPECT_TRUE(DeviceInfoOver(sim.address(), true));
  // Same server and same CA as the call before, so the absent client certificate is the only
  // difference.
  EXPECT_FALSE(DeviceInfoOver(sim.address(), false));
}

TEST_F(TlsTest, AKeyThatDoesNotMatchTheCertificateIsReportedByName) {
  // client.key is a well-formed key, but it belongs to the other certificate, so only comparing
  // the pair can reveal the mistake.
  ChildResult r = RunChild({SimPath(), "serve", "--state", state_.path().string(), "--listen",
                            "127.0.0.1:0", "--tls-cert", Path("server.pem"), "--tls-key",
                            Path("client.key")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("client.key"), std::string::npos) << r.err;
  // san is the plain text file written by the setup script. It exists, so this is not the
  // missing-file usage error with exit code 2, but a failure to find a certificate in its
  // contents.
  ChildResult not_pem = RunChild({SimPath(), "serve", "--state", state_.path().string(),
                                  "--listen", "127.0.0.1:0", "--tls-cert", Path("san"),
                                  "--tls-key", Path("server.key")});
  EXPECT_EQ(not_pem.exit_code, 1);
  EXPECT_NE(not_pem.err.find("no PEM certificate"), std::string::npos) << not_pem.err;
}

}  // namespace
}  // namespace tessadon_test

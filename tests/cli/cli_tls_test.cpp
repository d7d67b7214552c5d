// TLS between the client and both servers (the simulator, the listener),
// with a test CA made here by the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;

// Runs the command-line client as a child process against TLS servers and judges it by exit code
// and stderr. The suite setup writes one set of keys and certificates into a shared temporary
// directory, and the tests pick from it by file name. A typical test starts a server with one
// certificate, then varies the client's flags so that a single thing differs between the accepted
// and the refused call. A failed handshake shows up as 64 + 14, where 14 is gRPC's UNAVAILABLE,
// while bad local files give 1 and bad usage gives 2.
class CliTls : public ::testing::Test {
 protected:
  // Runs once for the suite rather than once a test, because generating several RSA keys is slow.
  // The tests only read the files, so sharing them does not tie one test to another.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path().string();
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
        "-out server.csr; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key "
        "-out client.csr; "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-out client.pem; "
        "printf 'subjectAltName=DNS:camera.test\\n' > named.ext; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=camera.test -keyout named.key "
        "-out named.csr; "
        "openssl x509 -req -in named.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile named.ext -out named.pem; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
        "-keyout other.key -out other.pem; "
        "openssl pkey -in client.key -aes128 -passout pass:secret -out encrypted.key; "
        ": > empty.pem; printf 'not a certificate\\n' > text.pem";
    ChildResult made = RunChild({"/bin/sh", "-c", script + " 2>/dev/null"});
    ASSERT_EQ(made.exit_code, 0) << Describe(made);
  }
  // Deletes the directory object after the last test of the suite and clears the pointer, so File
  // must not be called from here on.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Joins the name to the directory without looking whether the file exists; the missing.pem case
  // depends on that. It dereferences dir_, so it can be called only between the suite's setup and
  // teardown.
  static std::string File(const char* name) { return (dir_->path() / name).string(); }

  // Static because GoogleTest builds a new fixture object for each test, while the certificates
  // must outlive them all.
  static TempDir* dir_;
};

TempDir* CliTls::dir_ = nullptr;

// One device serves the three calls, so the different results can come only from the client's
// flags.
TEST_F(CliTls, ClientTrustsOnlyTheGivenCa) {
  SimDevice device({"--tls-cert", File("server.pem"), "--tls-key", File("server.key")});
  // The target is an address on the loopback interface, which server.pem lists as an IP subject
  // alternative name, so the chain and the name both match.
  ChildResult ok = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                           "get_device_info"});
  EXPECT_EQ(ok.exit_code, 0) << Describe(ok);
  // The certificate's name still fits here and only the trust root is wrong. The short timeout
  // bounds the call if the client keeps trying to connect.
  ChildResult wrong_ca = RunCli({"--target", device.target(), "--tls", "--ca", File("other.pem"),
                                 "--timeout", "3", "get_device_info"});
  EXPECT_EQ(wrong_ca.exit_code, 64 + 14) << Describe(wrong_ca);
  // Without --tls or --ca the client speaks plaintext to a TLS port, which ends in the same status
  // as a failed handshake.
  ChildResult plaintext = RunCli({"--target", device.target(), "--timeout", "3",
                                  "get_device_info"});
  EXPECT_EQ(plaintext.exit_code, 64 + 14) << Describe(plaintext);
}

// --ca alone means TLS. --insecure takes a certificate of no known CA and
// of another name (a client certificate still goes with it) and says it
// is unsafe each time; without it the same device is refused.
TEST_F(CliTls, CaImpliesTlsAndInsecureChecksNoCertificateButSaysSo) {
  // This certificate names camera.test alone, though the device is reached by address, so a client
  // has both a chain and a name to object to.
  SimDevice device({"--tls-cert", File("named.pem"), "--tls-key", File("named.key")});
  // There is no --tls here, so success shows that --ca switched it on: a plaintext call to this
  // device would fail. --server-name is needed because the certificate does not list the address.
  ChildResult by_ca = RunCli({"--target", device.target(), "--ca", File("ca.pem"),
                              "--server-name", "camera.test", "get_device_info"});
  EXPECT_EQ(by_ca.exit_code, 0) << Describe(by_ca);

  // Neither a CA nor a server name is given, so the call can succeed only if both checks are off.
  ChildResult insecure = RunCli({"--target", device.target(), "--insecure", "get_device_info"});
  EXPECT_EQ(insecure.exit_code, 0) << Describe(insecure);
  EXPECT_NE(insecure.err.find("warning: --insecure: the device's certificate is NOT checked"),
            std::string::npos)
      << insecure.err;
  // The control for the call above: same device, but with checking on and the test CA not given.
  ChildResult checked = RunCli({"--target", device.target(), "--tls", "--timeout", "3",
                                "get_device_info"});
  EXPECT_EQ(checked.exit_code, 64 + 14) << Describe(checked);

  // This device asks for a client certificate, which shows that --insecure drops the check of the
  // server and still presents the client's own identity.
  SimDevice mutual({"--tls-cert", File("server.pem"), "--tls-key", File("server.key"),
                    "--client-ca", File("ca.pem")});
  ChildResult with_cert = RunCli({"--target", mutual.target(), "--insecure", "--cert",
                                  File("client.pem"), "--key", File("client.key"),
                                  "get_device_info"});
  EXPECT_EQ(with_cert.exit_code, 0) << Describe(with_cert);
}

TEST_F(CliTls, ServerNameOverridesTheNameChecked) {
  SimDevice device({"--tls-cert", File("named.pem"), "--tls-key", File("named.key")});
  ChildResult named = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                              "--server-name", "camera.test", "get_device_info"});
  EXPECT_EQ(named.exit_code, 0) << Describe(named);
  // The CA is the right one, so the refusal comes from the name: without --server-name the client
  // compares the certificate with 127.0.0.1.
  ChildResult by_address = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                                   "--timeout", "3", "get_device_info"});
  EXPECT_EQ(by_address.exit_code, 64 + 14) << Describe(by_address);
}

TEST_F(CliTls, MutualTlsNeedsTheClientCertificate) {
  SimDevice device({"--tls-cert", File("server.pem"), "--tls-key", File("server.key"),
                    "--client-ca", File("ca.pem")});
  // RunCliOn gets the device itself, so no --target is listed. The command changes a setting,
  // which takes the test past the handshake to a real request.
  ChildResult with_cert = RunCliOn(device, {"--tls", "--ca", File("ca.pem"), "--cert",
                                            File("client.pem"), "--key", File("client.key"),
                                            "rotate_video", "270"});
  EXPECT_EQ(with_cert.exit_code, 0) << Describe(with_cert);
  // The server's certificate would be accepted here, so what is missing is the client's half of
  // the handshake.
  ChildResult without = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                                "--timeout", "3", "get_device_info"});
  EXPECT_EQ(without.exit_code, 64 + 14) << Describe(without);
  // A certificate without its key is a usage error.
  EXPECT_EQ(RunCli({"--target", device.target(), "--tls", "--cert", File("client.pem"),
                    "get_device_info"})
                .exit_code,
            2);
}

// Bad TLS files are local errors (exit 1) found before any connection, the
// file and the problem named, whatever the server would have said.
TEST_F(CliTls, BadFilesAreLocalErrorsNamingTheFile) {
  struct Case {
    std::vector<std::string> flags;
    const char* file;     // named in the message
    const char* problem;  // what is wrong with it
  };
  // Cases about --cert and --key also pass a good --ca, so the fault lies in the file under test.
  // other.key is a valid key that belongs to another certificate, which separates a mismatch from
  // a file holding no key.
  const Case cases[] = {
      {{"--ca", File("empty.pem")}, "empty.pem", "no PEM certificate"},
      {{"--ca", File("text.pem")}, "text.pem", "no PEM certificate"},
      {{"--ca", File("server.key")}, "server.key", "private key"},
      {{"--ca", File("ca.pem"), "--cert", File("client.pem"), "--key", File("other.key")},
       "other.key", "not the private key"},
      {{"--ca", File("ca.pem"), "--cert", File("client.key"), "--key", File("client.key")},
       "client.key", "no PEM certificate"},
      {{"--ca", File("ca.pem"), "--cert", File("client.pem"), "--key", File("client.pem")},
       "client.pem", "no PEM private key"},
      {{"--ca", File("ca.pem"), "--cert", File("client.pem"), "--key", File("encrypted.key")},
       "encrypted.key", "encrypted"},
      {{"--ca", File("missing.pem")}, "missing.pem", "cannot read"},
  };
  // A server is there: the files must be refused before it is reached.
  SimDevice device({"--tls-cert", File("server.pem"), "--tls-key", File("server.key")});
  for (const Case& c : cases) {
    // The flags go between the target and the command, the same way for each case, so a failure
    // points to the files.
    std::vector<std::string> args = {"--target", device.target(), "--tls"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("get_device_info");
    ChildResult result = RunCli(args);
    EXPECT_EQ(result.exit_code, 1) << c.file << ": " << Describe(result);
    EXPECT_NE(result.err.find(c.file), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("bad TLS files"), std::string::npos) << result.err;
    // UNAVAILABLE would mean that the client had gone on to connect and reported the handshake
    // instead of the file.
    EXPECT_EQ(result.err.find("UNAVAILABLE"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// The listener checks its files the same way before it serves anything.
TEST_F(CliTls, TheListenerRefusesBadFilesNamingThem) {
  // Gives --out a path in a fresh directory, so the output location cannot be the reason for the
  // refusal.
  TempDir out;
  struct Case {
    const char* cert;
    const char* key;
    const char* named;
  };
  // Each pair has one good file and one bad, and the message must name the bad one: other.key does
  // not fit server.pem, and empty.pem holds no certificate for server.key.
  for (const Case& c : {Case{"server.pem", "other.key", "other.key"},
                        Case{"empty.pem", "server.key", "empty.pem"}}) {
    const char* named = c.named;
    // Port 0 lets the system choose a free port, so a port in use cannot cause the failure.
    ChildResult result =
        RunCli({"listen", "--listen", "127.0.0.1:0", "--out", (out.path() / "r").string(),
                "--tls-cert", File(c.cert), "--tls-key", File(c.key)});
    EXPECT_EQ(result.exit_code, 1) << Describe(result);
    EXPECT_NE(result.err.find("bad TLS files"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
    // A file problem must not be reported as a failure to open the port.
    EXPECT_EQ(result.err.find("cannot listen"), std::string::npos) << result.err;
  }
}

// The usual mismatches end with UNAVAILABLE as before, plus a hint in the
// tool's words, and none of gRPC's own log lines.
TEST_F(CliTls, MismatchesGetAHintAndNoLibraryLogLines) {
  // Four servers stay up side by side, so each case below can choose the kind of mismatch by its
  // target alone.
  SimDevice tls({"--tls-cert", File("server.pem"), "--tls-key", File("server.key")});
  SimDevice mutual({"--tls-cert", File("server.pem"), "--tls-key", File("server.key"),
                    "--client-ca", File("ca.pem")});
  SimDevice plain;
  SimDevice named({"--tls-cert", File("named.pem"), "--tls-key", File("named.key")});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* hint;
  };
  // The hint column holds text that tells one cause from another, since the exit code is the same
  // for them all. The last two cases both fail on the name, but one blames --server-name and the
  // other the address.
  const Case cases[] = {
      {"plaintext against TLS", {"--target", tls.target()}, "--tls"},
      {"no client certificate",
       {"--target", mutual.target(), "--tls", "--ca", File("ca.pem")},
       "--cert FILE --key FILE"},
      {"an untrusted server", {"--target", tls.target(), "--tls", "--ca", File("other.pem")},
       "not signed by a CA in"},
      {"TLS against plaintext", {"--target", plain.target(), "--tls", "--ca", File("ca.pem")},
       "without --tls"},
      {"a name the certificate does not hold",
       {"--target", tls.target(), "--tls", "--ca", File("ca.pem"), "--server-name", "wrong.test"},
       "does not name wrong.test (--server-name)"},
      {"an address the certificate does not hold",
       {"--target", named.target(), "--tls", "--ca", File("ca.pem")},
       "does not name 127.0.0.1;"},
  };
  // Matches a severity letter, four digits and a time, as in "E1221 04:23:51". The (^|\n) part
  // finds such a line anywhere in the text, not just at its start.
  static const std::regex kGrpcLogLine(R"((^|\n)[DIWE]\d{4} \d\d:\d\d:\d\d)");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Appended last because the case holds only options; the command has to follow them.
    args.insert(args.end(), {"--timeout", "5", "get_device_info"});
    ChildResult result = RunCli(args);
    EXPECT_EQ(result.exit_code, 64 + 14) << c.what << ": " << Describe(result);
    EXPECT_NE(result.err.find("hint: "), std::string::npos) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.hint), std::string::npos) << c.what << ": " << result.err;
    EXPECT_FALSE(std::regex_search(result.err, kGrpcLogLine)) << c.what << ": " << result.err;
    EXPECT_EQ(result.err.find("ssl_transport_security"), std::string::npos) << result.err;
  }
  // Asked for, gRPC's lines come through the tool's logger, in its format.
  ChildResult logged = RunCli({"--log-level", "debug", "--target", tls.target(), "--tls",
                               "--ca", File("other.pem"), "--timeout", "5", "get_device_info"});
  EXPECT_EQ(logged.exit_code, 64 + 14) << Describe(logged);
  // The source file name that the loop above forbids is required here, behind the tool's own
  // prefix. The raw gRPC line format stays forbidden even at debug level.
  EXPECT_NE(logged.err.find("tessadon: grpc: ssl_transport_security.cc:"), std::string::npos)
      << logged.err;
  EXPECT_FALSE(std::regex_search(logged.err, kGrpcLogLine)) << logged.err;
}

TEST_F(CliTls, ListenerServesTlsAndMutualTls) {
  TempDir images;
  WriteFile(images.path() / "img", "tls image");
  Listener listener({"--tls-cert", File("server.pem"), "--tls-key", File("server.key"),
                     "--client-ca", File("ca.pem")});
  // The listener was started with --client-ca, so this post passes only with the client
  // certificate and its key.
  ChildResult posted = RunCli({"--target", listener.address(), "--tls", "--ca", File("ca.pem"),
                               "--cert", File("client.pem"), "--key", File("client.key"),
                               "post_plate_info", "--image", (images.path() / "img").string()});
  ASSERT_EQ(posted.exit_code, 0) << Describe(posted);
  // One accepted post gives one log line. This is an assertion because the count after the refused
  // post means something only from a known start.
  ASSERT_EQ(listener.LogLines().size(), 1u);
  ChildResult anonymous = RunCli({"--target", listener.address(), "--tls", "--ca",
                                  File("ca.pem"), "--timeout", "3", "post_plate_info", "--image",
                                  (images.path() / "img").string()});
  EXPECT_EQ(anonymous.exit_code, 64 + 14) << Describe(anonymous);
  // The count is unchanged, so the post without a certificate was stopped before the listener
  // recorded anything.
  EXPECT_EQ(listener.LogLines().size(), 1u);
}

}  // namespace
}  // namespace tessadon_test

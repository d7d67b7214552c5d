// TLS between the client and both servers (the simulator, the listener),
// with a test CA made here by the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;

class CliTls : public ::testing::Test {
 protected:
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
        "-keyout other.key -out other.pem";
    ChildResult made = RunChild({"/bin/sh", "-c", script + " 2>/dev/null"});
    ASSERT_EQ(made.exit_code, 0) << Describe(made);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return (dir_->path() / name).string(); }

  static TempDir* dir_;
};

TempDir* CliTls::dir_ = nullptr;

TEST_F(CliTls, ClientTrustsOnlyTheGivenCa) {
  SimDevice device({"--tls-cert", File("server.pem"), "--tls-key", File("server.key")});
  ChildResult ok = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                           "get_device_info"});
  EXPECT_EQ(ok.exit_code, 0) << Describe(ok);
  ChildResult wrong_ca = RunCli({"--target", device.target(), "--tls", "--ca", File("other.pem"),
                                 "--timeout", "3", "get_device_info"});
  EXPECT_EQ(wrong_ca.exit_code, 64 + 14) << Describe(wrong_ca);
  ChildResult plaintext = RunCli({"--target", device.target(), "--timeout", "3",
                                  "get_device_info"});
  EXPECT_EQ(plaintext.exit_code, 64 + 14) << Describe(plaintext);
}

TEST_F(CliTls, ServerNameOverridesTheNameChecked) {
  SimDevice device({"--tls-cert", File("named.pem"), "--tls-key", File("named.key")});
  ChildResult named = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                              "--server-name", "camera.test", "get_device_info"});
  EXPECT_EQ(named.exit_code, 0) << Describe(named);
  ChildResult by_address = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                                   "--timeout", "3", "get_device_info"});
  EXPECT_EQ(by_address.exit_code, 64 + 14) << Describe(by_address);
}

TEST_F(CliTls, MutualTlsNeedsTheClientCertificate) {
  SimDevice device({"--tls-cert", File("server.pem"), "--tls-key", File("server.key"),
                    "--client-ca", File("ca.pem")});
  ChildResult with_cert = RunCliOn(device, {"--tls", "--ca", File("ca.pem"), "--cert",
                                            File("client.pem"), "--key", File("client.key"),
                                            "rotate_video", "270"});
  EXPECT_EQ(with_cert.exit_code, 0) << Describe(with_cert);
  ChildResult without = RunCli({"--target", device.target(), "--tls", "--ca", File("ca.pem"),
                                "--timeout", "3", "get_device_info"});
  EXPECT_EQ(without.exit_code, 64 + 14) << Describe(without);
  // A certificate without its key is a usage error.
  EXPECT_EQ(RunCli({"--target", device.target(), "--tls", "--cert", File("client.pem"),
                    "get_device_info"})
                .exit_code,
            2);
}

TEST_F(CliTls, ListenerServesTlsAndMutualTls) {
  TempDir images;
  WriteFile(images.path() / "img", "tls image");
  Listener listener({"--tls-cert", File("server.pem"), "--tls-key", File("server.key"),
                     "--client-ca", File("ca.pem")});
  ChildResult posted = RunCli({"--target", listener.address(), "--tls", "--ca", File("ca.pem"),
                               "--cert", File("client.pem"), "--key", File("client.key"),
                               "post_plate_info", "--image", (images.path() / "img").string()});
  ASSERT_EQ(posted.exit_code, 0) << Describe(posted);
  ASSERT_EQ(listener.LogLines().size(), 1u);
  ChildResult anonymous = RunCli({"--target", listener.address(), "--tls", "--ca",
                                  File("ca.pem"), "--timeout", "3", "post_plate_info", "--image",
                                  (images.path() / "img").string()});
  EXPECT_EQ(anonymous.exit_code, 64 + 14) << Describe(anonymous);
  EXPECT_EQ(listener.LogLines().size(), 1u);
}

}  // namespace
}  // namespace tessadon_test

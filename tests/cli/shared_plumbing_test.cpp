// The helpers in tools/common that the client and the simulator share:
// suggestions, address checks and the TLS file checks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "child_process.h"
#include "common/text/host_port.h"
#include "common/text/suggest.h"
#include "common/tls/tls_files.h"

namespace tessadon::tools {
namespace {

TEST(Suggest, FindsTheMeantWordAndNothingFarAway) {
  const std::vector<std::string> commands = {"set_managment_server", "get_device_info",
                                             "get_device_network", "set_device_network",
                                             "dis_connect", "list", "login"};
  struct Case {
    const char* typed;
    // The suggestions are compared as a list, so their order counts too: "network" gives both
    // matches in the order of the command list. An empty word suggests nothing, although it is a
    // part of every name.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"set_management_server", {"set_managment_server"}},
      {"get_device_infos", {"get_device_info"}},
      {"GET_DEVICE_INFO", {"get_device_info"}},     // case only
      {"get_devcie_info", {"get_device_info"}},     // swapped neighbours
      {"info", {"get_device_info"}},                // a whole part of the name
      {"network", {"get_device_network", "set_device_network"}},
      {"lsit", {"list"}},
      {"reboot", {}},
      {"x", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Suggest(c.typed, commands), c.expected) << c.typed;
  // Three edits: k becomes s, e becomes i, and g is added.
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  // Two swapped neighbours count as one edit, where insertions, deletions and replacements alone
  // would need two.
  EXPECT_EQ(EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  // No suggestions give an empty text, and otherwise the text starts with a space, so a caller can
  // append it to an error message without a check.
  EXPECT_EQ(DidYouMean({}), "");
  EXPECT_EQ(DidYouMean({"a", "b", "c"}), " (did you mean a, b or c?)");
}

TEST(HostPort, NeedsAPortAndBracketsAroundIpv6) {
  struct Case {
    const char* address;
    // The bare "::1" must fail although its end could be read as port 1: without brackets the
    // address and the port cannot be told apart. The unix path passes without a port.
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:50051", true},   {"camera.local:1", true},    {"[::1]:50051", true},
      {"unix:/tmp/sock", true},    {"dns:///cam:50051", true},  {"ipv4:127.0.0.1:5", true},
      {"127.0.0.1", false},        {"127.0.0.1:", false},       {":50051", false},
      {"::1", false},              {"[::1]", false},            {"[::1:50051", false},
      {"host:http", false},        {"host:65536", false},       {"host:0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string error;
    // The second argument decides whether port 0 is accepted: "host:0" fails here with false,
    // while the check after the loop passes 0 with true.
    EXPECT_EQ(CheckHostPort(c.address, false, &error), c.ok) << c.address << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(":PORT"), std::string::npos) << c.address << ": " << error;
    }
  }
  std::string error;
  EXPECT_TRUE(CheckHostPort("127.0.0.1:0", true, &error));
}

// PEM files made here with OpenSSL: a CA-less self-signed certificate and
// its key, a second key, an expired certificate, an encrypted key.
class TlsFiles : public ::testing::Test {
 protected:
  // The caller owns the key; the fixture frees its two in TearDown.
  static EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

  // The validity limits are offsets in seconds from now. Issuer and subject are the same name and
  // the certificate is signed with its own key. Signing comes last because the signature covers
  // the fields set before it.
  static X509* SelfSigned(EVP_PKEY* key, long valid_from, long valid_to) {
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert), valid_to);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    return cert;
  }

  std::string Write(const char* name, const std::string& text) {
    const std::filesystem::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  static std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return Drain(bio);
  }

  // Without a cipher the key is written in plain form and the password is not used. With one it is
  // encrypted under the six characters of the password.
  static std::string KeyPem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
    BIO* bio = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    PEM_write_bio_PrivateKey(bio, key, cipher, reinterpret_cast<unsigned char*>(pass),
                             cipher ? 6 : 0, nullptr, nullptr);
    return Drain(bio);
  }

  // Takes over the BIO and frees it. The data pointer refers to memory inside the BIO, so the text
  // is copied out first.
  static std::string Drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  }

  void SetUp() override {
    key_ = NewKey();
    other_key_ = NewKey();
    cert_ = SelfSigned(key_, 0, 3600);
    // Valid from two hours ago until one hour ago, so it is expired however fast the test runs.
    expired_ = SelfSigned(key_, -7200, -3600);
    cert_file_ = Write("cert.pem", CertPem(cert_));
    key_file_ = Write("key.pem", KeyPem(key_));
  }

  void TearDown() override {
    X509_free(cert_);
    X509_free(expired_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_key_);
  }

  tessadon_test::TempDir dir_;
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY* other_key_ = nullptr;
  X509* cert_ = nullptr;
  X509* expired_ = nullptr;
  std::string cert_file_, key_file_;
};

TEST_F(TlsFiles, GoodFilesLoadAndBadOnesAreNamedWithTheProblem) {
  TlsPem pem;
  std::string error;
  ASSERT_TRUE(LoadTlsFiles({cert_file_, cert_file_, key_file_}, &pem, &error)) << error;
  EXPECT_NE(pem.key.find("PRIVATE KEY"), std::string::npos);
  // The same file was given as CA and as certificate, so both texts must be equal.
  EXPECT_EQ(pem.ca, pem.cert);

  const std::string empty = Write("empty.pem", "");
  const std::string text = Write("text.pem", "hello\n");
  const std::string other = Write("other.key", KeyPem(other_key_));
  const std::string expired = Write("expired.pem", CertPem(expired_));
  const std::string encrypted = Write("encrypted.key", KeyPem(key_, EVP_aes_128_cbc()));
  std::string damaged = CertPem(cert_);
  // An asterisk is not a base64 character. Placed in the middle it spoils the content but leaves
  // the BEGIN and END lines, so the file still looks like a certificate and must be called
  // damaged, not missing.
  damaged[damaged.size() / 2] = '*';
  const std::string broken = Write("broken.pem", damaged);
  struct Case {
    // The names are in the order CA, certificate, key. An empty name means that the file is not
    // given, so each case reaches just the check it is about.
    TlsFileNames names;
    std::string expected;
  };
  const Case cases[] = {
      {{empty, "", ""}, "the CA file " + empty + " holds no PEM certificate (the file is empty)"},
      {{text, "", ""}, "the CA file " + text + " holds no PEM certificate (it holds no PEM data)"},
      {{key_file_, "", ""}, "holds no PEM certificate (it holds a private key)"},
      {{broken, "", ""}, "the CA file " + broken + " holds a damaged certificate"},
      {{"", cert_file_, other}, "the key file " + other + " is not the private key of the "
                                "certificate in " + cert_file_},
      {{"", key_file_, key_file_}, "the certificate file " + key_file_ + " holds no PEM certificate"},
      {{"", cert_file_, cert_file_}, "the key file " + cert_file_ + " holds no PEM private key "
                                     "(it holds a certificate)"},
      {{"", cert_file_, encrypted}, "holds an encrypted private key"},
      {{"", expired, key_file_}, "the certificate in " + expired + " expired on "},
      {{"", cert_file_, ""}, "a certificate file without its key file"},
      {{dir_.path() / "missing", "", ""}, "cannot read the CA file"},
  };
  for (const Case& c : cases) {
    TlsPem loaded;
    std::string why;
    EXPECT_FALSE(LoadTlsFiles(c.names, &loaded, &why)) << c.expected;
    EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    // Even where the key file itself is good, as with the expired certificate, a failed load must
    // not hand out the key.
    EXPECT_TRUE(loaded.key.empty()) << c.expected;
  }
}

}  // namespace
}  // namespace tessadon::tools

/*
 * Reads the PEM files named for TLS and finds out whether they decode, belong together and are in
 * date. LoadTlsFiles checks the combination of names, then the CA file, then the certificate with
 * its key, and stops at the first failure. The parsed OpenSSL objects serve these checks and are
 * freed here; the caller gets the PEM text itself.
 */
#include "common/tls/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "common/fs/file_io.h"
#include "common/crypto/secret_input.h"

namespace tessadon::tools {
namespace {

// Deleters that let unique_ptr own OpenSSL objects, so the early returns below free them.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the string's own memory without a copy, so `text` must outlive it unchanged.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A key file must never make OpenSSL ask for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool Holds(const std::string& text, const char* marker) {
  return text.find(marker) != std::string::npos;
}

// What a file holds instead of what was expected, for the error:
// " (it holds a private key)".
std::string InsteadText(const std::string& text) {
  if (text.empty()) return " (the file is empty)";
  // Without "BEGIN", the marker also matches "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY". It is
  // tested first, so a file with a key and a certificate is reported as a key.
  if (Holds(text, "PRIVATE KEY-----")) return " (it holds a private key)";
  if (Holds(text, "-----BEGIN CERTIFICATE-----")) return " (it holds a certificate)";
  if (Holds(text, "-----BEGIN ")) return " (it holds PEM data of another kind)";
  return " (it holds no PEM data)";
}

// Counts the certificates of a PEM file. False when a certificate block is
// damaged; *count is 0 when there is none.
bool CountCertificates(const std::string& text, int* count, Certificate* first) {
  *count = 0;
  Bio bio = MemoryBio(text);
  while (true) {
    // Blocks of another kind are passed over, so a file with just a key ends with a count of 0 and
    // no damage.
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (cert == nullptr) break;
    if (*count == 0 && first != nullptr) *first = std::move(cert);
    ++*count;
  }
  // The loop ends at the end of the text (no more start lines) or at a
  // block that does not decode.
  const unsigned long reason = ERR_peek_last_error();
  // OpenSSL reports the end of the text as an error too, "no start line"; another reason counts as
  // a damaged block.
  const bool clean_end = reason == 0 || (ERR_GET_LIB(reason) == ERR_LIB_PEM &&
                                         ERR_GET_REASON(reason) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  return clean_end;
}

std::string TimeText(const ASN1_TIME* time) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool ReadNamed(const std::string& path, const char* what, std::string* text, std::string* error) {
  std::string why;
  if (!ReadFile(path, text, &why)) {
    *error = std::string("cannot read the ") + what + " " + path + ": " + why;
    return false;
  }
  return true;
}

bool LoadCa(const std::string& path, std::string* text, std::string* error) {
  if (!ReadNamed(path, "CA file", text, error)) return false;
  int count = 0;
  const bool clean = CountCertificates(*text, &count, nullptr);
  // Damage is tested before the count, since a broken first block also leaves the count at 0.
  if (!clean) {
    *error = "the CA file " + path + " holds a damaged certificate";
    return false;
  }
  if (count == 0) {
    *error = "the CA file " + path + " holds no PEM certificate" + InsteadText(*text);
    return false;
  }
  return true;
}

bool LoadPair(const TlsFileNames& names, TlsPem* pem, std::string* error) {
  if (!ReadNamed(names.cert, "certificate file", &pem->cert, error) ||
      !ReadNamed(names.key, "key file", &pem->key, error)) {
    return false;
  }
  int count = 0;
  Certificate leaf;
  // `leaf` is the first certificate of the file, and the key and date checks below look at that
  // one alone; those after it need only decode.
  if (!CountCertificates(pem->cert, &count, &leaf)) {
    *error = "the certificate file " + names.cert + " holds a damaged certificate";
    return false;
  }
  if (count == 0) {
    *error = "the certificate file " + names.cert + " holds no PEM certificate" +
             InsteadText(pem->cert);
    return false;
  }
  Bio key_bio = MemoryBio(pem->key);
  // NoPassphrase makes an encrypted key fail to load, which gives null like a damaged one; the
  // file's text then tells the two apart.
  PrivateKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (key == nullptr) {
    if (Holds(pem->key, "ENCRYPTED")) {
      *error = "the key file " + names.key +
               " holds an encrypted private key; give the key without a pass phrase";
    } else {
      *error = "the key file " + names.key + " holds no PEM private key" + InsteadText(pem->key);
    }
    return false;
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    *error = "the key file " + names.key + " is not the private key of the certificate in " +
             names.cert;
    return false;
  }
  // A negative result means the date has passed, a positive one that it is still to come.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) < 0) {
    *error = "the certificate in " + names.cert + " expired on " +
             TimeText(X509_get0_notAfter(leaf.get()));
    return false;
  }
  if (X509_cmp_current_time(X509_get0_notBefore(leaf.get())) > 0) {
    *error = "the certificate in " + names.cert + " is valid only from " +
             TimeText(X509_get0_notBefore(leaf.get()));
    return false;
  }
  return true;
}

}  // namespace

TlsPem::~TlsPem() { WipeSecret(&key); }

bool LoadTlsFiles(const TlsFileNames& names, TlsPem* pem, std::string* error) {
  // True when just one of the two is named. Both empty is accepted; with no CA either, `pem` stays
  // untouched and the result is true.
  if (names.cert.empty() != names.key.empty()) {
    *error = names.cert.empty() ? "a key file without its certificate file"
                                : "a certificate file without its key file";
    return false;
  }
  if (!names.ca.empty() && !LoadCa(names.ca, &pem->ca, error)) return false;
  if (!names.cert.empty() && !LoadPair(names, pem, error)) {
    // `pem` belongs to the caller and may live on after the failure, so the key goes now; `ca` and
    // `cert` may keep what was read.
    WipeSecret(&pem->key);
    return false;
  }
  return true;
}

}  // namespace tessadon::tools

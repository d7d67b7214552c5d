// The PEM files of a TLS endpoint, read and checked with OpenSSL before any
// connection is made, so that a bad file is reported by name and cause
// instead of as a peer that cannot be reached or a server that does not
// start. Used by the client (trust roots, optional client certificate) and by
// the servers (certificate, key, optional client CA).
#pragma once

#include <string>

namespace tessadon::tools {

struct TlsFileNames {
  std::string ca;    // CA certificates to trust; empty: none given
  std::string cert;  // certificate chain, leaf first; empty: none
  std::string key;   // the leaf's private key; given with `cert`
};

// The files' contents as gRPC's SSL credentials take them. The private key
// is wiped when this goes away.
struct TlsPem {
  std::string ca;
  std::string cert;
  std::string key;

  TlsPem() = default;
  TlsPem(const TlsPem&) = delete;
  TlsPem& operator=(const TlsPem&) = delete;
  ~TlsPem();
};

// Reads the files named and checks that the CA file holds certificates and
// nothing unreadable, the certificate file a certificate that is valid now,
// the key file an unencrypted private key, and that the key belongs to the
// certificate. A certificate without its key (or the reverse) is refused.
// On failure *error names the file and the problem, e.g.
// "the CA file ca.pem holds no PEM certificate".
bool LoadTlsFiles(const TlsFileNames& names, TlsPem* pem, std::string* error);

}  // namespace tessadon::tools

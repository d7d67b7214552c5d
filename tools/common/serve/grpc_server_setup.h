// The gRPC side of a serving tool's set-up, header-only so that each tool
// compiles it against the gRPC++ and Protocol Buffers runtime it links.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "common/crypto/secret_input.h"
#include "common/tls/tls_files.h"

namespace tessadon::tools {

// One server per port: without this gRPC sets SO_REUSEPORT, a second server
// on a served port starts too, and the kernel splits the clients between
// the two.
inline void ServeExclusively(grpc::ServerBuilder* builder) {
  builder->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

// Plaintext when no certificate was loaded; TLS with pem's certificate and
// key otherwise, and mutual TLS (a client certificate signed by pem.ca
// required) when a CA was loaded. Call after LoadTlsFiles checked the files.
inline std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const TlsPem& pem) {
  if (pem.cert.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl(
      pem.ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                     : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_key_cert_pairs.push_back({pem.key, pem.cert});
  ssl.pem_root_certs = pem.ca;
  auto credentials = grpc::SslServerCredentials(ssl);
  // The key's copy here; gRPC keeps its own.
  WipeSecret(&ssl.pem_key_cert_pairs.front().private_key);
  return credentials;
}

}  // namespace tessadon::tools

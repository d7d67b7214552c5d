// `reports serve`: the read-only web server over a report store. GET and
// HEAD only; every answer carries the strict content policy and no
// referrer. Loopback needs nothing; any other address needs a password
// (HTTP Basic, checked against a salted PBKDF2 hash) and TLS, or the
// explicit --insecure-no-auth. Failed logins from an address wait longer
// each time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cli/store/sql/sql_store.h"
#include "common/auth/credentials.h"
#include "common/auth/login_throttle.h"

namespace tessadon::cli::web {

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; img-src 'self'; style-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

struct WebServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port (port() says which)
  // TLS: both or neither.
  std::string cert, key;
  // The one user allowed in; none: nobody is asked.
  std::optional<tools::Credentials> credentials;
  bool insecure_no_auth = false;
  tools::ThrottlePolicy throttle{1, std::chrono::milliseconds(1000), std::chrono::minutes(5), 4096};
  // The time the camera page's chart ends at (seconds since the epoch).
  std::function<std::int64_t()> now;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

// Whether `options` may serve: a non-loopback address needs credentials and
// TLS, or insecure_no_auth. False with the reason otherwise.
bool CheckAccess(const WebServerOptions& options, std::string* error);

class WebServer {
 public:
  WebServer(ReportDb* db, WebServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Checks the access rules, reads the TLS files, binds and serves on a
  // thread of its own.
  bool Start(std::string* error);
  int port() const { return port_; }
  // Stops accepting and waits for the serving thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tessadon::cli::web

/*
 * Serves the report pages and their API over HTTP or HTTPS, for reading only. Start checks the
 * access rules, sets up the server, binds the port and then listens on a thread of its own until
 * Stop. Each request first meets the pre-routing handler, which refuses other methods and asks
 * Admit for a valid login; only then does Page pick the answer by path, read the store and hand
 * the rows to the page builders. The handlers share one Impl, whose remembered logins are guarded
 * by a mutex.
 */
#include "cli/web/web_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "cli/web/image_size.h"
#include "cli/web/web_escape.h"
#include "cli/web/web_pages.h"
#include "cli/web/web_params.h"
#include "common/crypto/sha256.h"
#include "common/tls/tls_files.h"

namespace tessadon::cli::web {

namespace {

// Rows when the request names no limit; a given limit may go up to kMostLimit.
constexpr std::int64_t kPageRows = 50;
constexpr std::int64_t kApiRows = 100;
constexpr std::int64_t kLatestReads = 20;
// Verified Authorization headers remembered, so that a page's requests do
// not each pay for the password hash.
constexpr std::size_t kMostRememberedLogins = 64;
constexpr const char* kRealm = "Basic realm=\"tessadon reports\", charset=\"UTF-8\"";

// Strict decoding: no white space, and a length that is a multiple of four. On failure *out may
// hold the part decoded so far; an empty text succeeds with an empty result.
bool Base64Decode(const std::string& text, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return false;
  out->clear();
  for (std::size_t at = 0; at < text.size(); at += 4) {
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[at + static_cast<std::size_t>(i)];
      // Padding is allowed only as the third or fourth character of the last group. Once one '='
      // has been seen, any other character fails, so "QQ=B" is refused.
      if (c == '=' && at + 4 == text.size() && i >= 2) {
        v[i] = 0;
        ++pad;
      } else if (pad > 0 || (v[i] = value(c)) < 0) {
        return false;
      }
    }
    // Four 6-bit values make three bytes, less one for each '='. "QUI=" has the values 16, 20, 8
    // and a zero for the padding, which make 0x414200: "A", "B" and a last byte that is not
    // written.
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) |
                          (unsigned(v[2]) << 6) | unsigned(v[3]);
    out->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

// Replaces any value the header had (httplib's headers are a multimap).
void SetHeader(httplib::Response& res, const char* name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

bool IsApi(const std::string& path) { return path.rfind("/api/", 0) == 0; }

// Headers set before the call, such as WWW-Authenticate or Retry-After, stay in the answer. The
// message is made valid UTF-8 for JSON because dump() throws on other bytes; ErrorPage does its
// own escaping.
void Fail(const httplib::Request& req, httplib::Response& res, int status,
          const std::string& message) {
  res.status = status;
  SetHeader(res, "Cache-Control", "no-store");
  if (IsApi(req.path)) {
    res.set_content(nlohmann::json({{"error", ValidUtf8(message)}}).dump(), "application/json");
  } else {
    res.set_content(ErrorPage(status, message), "text/html; charset=utf-8");
  }
}

// The id of "/PREFIX<digits>", or nullopt.
std::optional<std::int64_t> IdAfter(const std::string& path, const std::string& prefix) {
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = path.substr(prefix.size());
  // Eighteen digits always fit in 64 bits, so stoll cannot throw here; a longer number is refused
  // even when leading zeros make it long.
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(digits);
}

}  // namespace

// Compares text and looks no name up: a host name that resolves to a loopback address still counts
// as not loopback.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool CheckAccess(const WebServerOptions& options, std::string* error) {
  // True when exactly one of the two is given; checked before the host, so it is refused on a
  // loopback address too.
  if (options.cert.empty() != options.key.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  // This only lifts the duty to have a password and TLS. Credentials that are configured anyway
  // are still asked for by Admit.
  if (IsLoopbackHost(options.host) || options.insecure_no_auth) return true;
  const bool tls = !options.cert.empty();
  if (!options.credentials || !tls) {
    *error = "serving on " + options.host +
             ", which is not a loopback address, needs --password-file and --cert/--key "
             "(plate numbers are personal data), or --insecure-no-auth to serve them to anyone "
             "who can reach the port";
    return false;
  }
  return true;
}

// Everything the request handlers need. `db` is borrowed, not owned, and must outlive the server.
struct WebServer::Impl {
  ReportDb* db;
  WebServerOptions options;
  std::unique_ptr<httplib::Server> server;
  tools::LoginThrottle throttle;
  // Guards `logins`: httplib runs handlers on several threads at once.
  std::mutex logins_mutex;
  std::set<std::string> logins;  // SHA-256 of verified Authorization headers

  // The throttle reads the member `options`, not `o`, which has been moved from by then. Members
  // are initialised in the order of their declaration, so `options` must stay above `throttle`.
  Impl(ReportDb* d, WebServerOptions o)
      : db(d), options(std::move(o)), throttle(options.throttle) {}

  // A clock given in the options takes the place of the system's, so the camera window can be set
  // to a known time.
  std::int64_t Now() const {
    return options.now ? options.now() : static_cast<std::int64_t>(std::time(nullptr));
  }

  // Lets the request through, or answers it (401, 429) and says so.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    if (!options.credentials) return true;
    const std::string header = req.get_header_value("Authorization");
    // The set holds digests, so it keeps no password in readable form. The digest covers the whole
    // header, so a changed password or user name does not match an old entry.
    const std::string remembered = tools::DigestBytes(tools::Sha256(header));
    {
      // The lock ends with this block: holding it during the password check would make all other
      // requests wait for the hash. A remembered login also passes before the throttle, so failed
      // attempts by others at the same address do not shut it out.
      std::lock_guard<std::mutex> lock(logins_mutex);
      if (!header.empty() && logins.count(remembered) > 0) return true;
    }
    // Asks for a login without counting a failure, since a browser's first request normally comes
    // without the header.
    if (header.rfind("Basic ", 0) != 0) {
      res.set_header("WWW-Authenticate", kRealm);
      Fail(req, res, 401, "this server needs a user name and password");
      return false;
    }
    bool first = false;
    // Asked before the password is checked, so an address that has to wait costs no password hash,
    // and even the right password has to wait.
    const auto wait = throttle.WaitFor(req.remote_addr, tools::LoginThrottle::Clock::now(), &first);
    if (wait.count() > 0) {
      // The message is written only when WaitFor sets `first`, not for each refused request.
      if (first) {
        std::fprintf(stderr, "tessadon: logins from %s wait after failed attempts\n",
                     EscapeHtml(req.remote_addr).c_str());
      }
      // The header takes whole seconds, and the wait is rounded up so that a client does not come
      // back early: a count of 1500 gives 2, and 1 gives 1.
      res.set_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
      Fail(req, res, 429, "too many failed logins from this address: wait and try again");
      return false;
    }
    std::string decoded;
    bool ok = Base64Decode(header.substr(6), &decoded);
    const std::size_t colon = decoded.find(':');
    // Splits at the first colon, so a password may hold colons but a user name may not. The tests
    // before it short-circuit: no comparison is made for a header that did not decode or has no
    // colon.
    ok = ok && colon != std::string::npos &&
         tools::CredentialsMatch(*options.credentials, decoded.substr(0, colon),
                               decoded.substr(colon + 1));
    // Overwrites the decoded name and password before the string gives up its memory.
    std::fill(decoded.begin(), decoded.end(), '\0');
    if (!ok) {
      throttle.Failed(req.remote_addr);
      res.set_header("WWW-Authenticate", kRealm);
      Fail(req, res, 401, "wrong user name or password");
      return false;
    }
    throttle.Succeeded(req.remote_addr);
    std::lock_guard<std::mutex> lock(logins_mutex);
    // A full set is emptied as a whole. Nobody is refused by this: each client's next request goes
    // through the password check once more and is remembered again.
    if (logins.size() >= kMostRememberedLogins) logins.clear();
    logins.insert(remembered);
    return true;
  }

  // A chain of path tests, each of which ends in a return; what matches none gets the 404 at the
  // end. Answers are not to be cached unless a branch sets the header anew, as the stylesheet and
  // the images do.
  void Page(const httplib::Request& req, httplib::Response& res) {
    SetHeader(res, "Cache-Control", "no-store");
    std::string error;
    const std::string& path = req.path;
    if (path == "/favicon.ico") {
      // Browsers ask for it: no icon, and no error in their console.
      res.status = 204;
      return;
    }
    if (path == "/static/style.css") {
      if (!ParseNone(req.params, &error)) return Fail(req, res, 400, error);
      SetHeader(res, "Cache-Control", "public, max-age=3600");
      return res.set_content(Stylesheet(), "text/css; charset=utf-8");
    }
    if (path == "/" || path == "/api/reports") {
      SearchQuery query;
      if (!ParseSearch(req.params, path == "/" ? kPageRows : kApiRows, &query, &error)) {
        return Fail(req, res, 400, error);
      }
      std::vector<PlateMatch> rows;
      // Only this copy asks for the extra row. `query` keeps the limit as given, and with it the
      // links and the offset: a limit of 50 reads 51 rows, shows 50, and page 1 starts at row 50.
      ReportFilter filter = query.filter;
      ++filter.limit;  // one more says whether a next page exists
      // The store's own message stays out of the answer, which gives only a general reason.
      if (!db->Query(filter, &rows, &error)) return Fail(req, res, 500, "the store failed");
      const bool more = rows.size() > static_cast<std::size_t>(query.filter.limit);
      if (more) rows.pop_back();
      if (path == "/") return res.set_content(SearchPage(query, rows, more), "text/html; charset=utf-8");
      return res.set_content(MatchesJson(rows, more), "application/json");
    }
    for (const char* prefix : {"/report/", "/api/reports/"}) {
      if (path.rfind(prefix, 0) != 0) continue;
      const std::optional<std::int64_t> id = IdAfter(path, prefix);
      if (!id) return Fail(req, res, 400, "a report is named by its number");
      if (!ParseNone(req.params, &error)) return Fail(req, res, 400, error);
      ReportView report;
      bool found = false;
      // The return value tells whether the read worked and `found` whether the report exists,
      // which separates a 500 from a 404.
      if (!db->ReadReport(*id, &report, &found, &error)) {
        return Fail(req, res, 500, "the store failed");
      }
      if (!found) return Fail(req, res, 404, "no report " + std::to_string(*id));
      if (IsApi(path)) return res.set_content(ReportJson(report), "application/json");
      ImageInfo picture;
      std::string bytes;
      // The picture is read only for its size. If that fails or the image is missing, the page is
      // still served: `picture` keeps width 0 and ReportPage leaves the boxes out.
      if (IsSha256Hex(report.image_sha256) &&
          db->ReadImage(report.image_sha256, &bytes, &found, &error) && found) {
        picture = InspectImage(bytes);
      }
      return res.set_content(ReportPage(report, picture), "text/html; charset=utf-8");
    }
    if (path == "/camera" || path == "/api/camera") {
      CameraQuery query;
      if (!ParseCamera(req.params, &query, &error)) return Fail(req, res, 400, error);
      // Read once, so that the query and the chart agree even when the hour turns during the
      // request.
      const std::int64_t now = Now();
      const std::int64_t hours = query.days * 24;
      std::vector<HourCount> counts;
      std::vector<PlateMatch> latest;
      // The start of the first hour in the window, as the chart computes it. For one day at 14:20
      // that is 14:00 less 23 hours, 15:00 the day before.
      const std::int64_t since = now - now % 3600 - (hours - 1) * 3600;
      // The latest plates are read only for the page, as the API answer does not hold them.
      if (!db->CameraHours(query.name, since, &counts, &error) ||
          (!IsApi(path) && !db->LatestPlates(query.name, kLatestReads, &latest, &error))) {
        return Fail(req, res, 500, "the store failed");
      }
      if (IsApi(path)) {
        return res.set_content(HoursJson(query.name, counts, now, hours), "application/json");
      }
      return res.set_content(CameraPage(query, counts, now, latest), "text/html; charset=utf-8");
    }
    if (path.rfind("/images/", 0) == 0) {
      const std::string sha = path.substr(8);
      if (!IsSha256Hex(sha)) {
        return Fail(req, res, 400, "an image is named by its SHA-256: 64 lower-case hex digits");
      }
      if (!ParseNone(req.params, &error)) return Fail(req, res, 400, error);
      std::string bytes;
      bool found = false;
      if (!db->ReadImage(sha, &bytes, &found, &error)) return Fail(req, res, 500, "the store failed");
      if (!found) return Fail(req, res, 404, "no such image");
      // The content type comes from the bytes themselves. It has to be found before they are moved
      // into the answer below.
      const ImageInfo info = InspectImage(bytes);
      if (info.content_type.empty()) {
        // Not a picture: a download, never rendered.
        res.set_header("Content-Disposition", "attachment");
      }
      // The URL names the content by its digest, so what it leads to does not change and may be
      // kept for a year (31,536,000 seconds).
      SetHeader(res, "Cache-Control", "public, max-age=31536000, immutable");
      return res.set_content(std::move(bytes), info.content_type.empty()
                                                   ? "application/octet-stream"
                                                   : info.content_type.c_str());
    }
    Fail(req, res, 404, "no such page");
  }
};

// Opens nothing yet: the port, the certificate and the thread are left to Start.
WebServer::WebServer(ReportDb* db, WebServerOptions options)
    : impl_(std::make_unique<Impl>(db, std::move(options))) {}

// Destroying a std::thread that is still joinable ends the program, so the listener is stopped and
// joined first.
WebServer::~WebServer() { Stop(); }

// Each step can fail with a reason in *error, and each comes before the thread starts, so a false
// return leaves no listener running.
bool WebServer::Start(std::string* error) {
  const WebServerOptions& options = impl_->options;
  if (!CheckAccess(options, error)) return false;
  if (!options.cert.empty()) {
    tools::TlsPem pem;
    // SSLServer reads the files by path itself; loading them first gives a failure its own reason
    // rather than the general one below.
    if (!tools::LoadTlsFiles({"", options.cert, options.key}, &pem, error)) return false;
    auto tls = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!tls->is_valid()) {
      *error = "cannot set up TLS with " + options.cert + " and " + options.key;
      return false;
    }
    impl_->server = std::move(tls);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl_->server;
  // Defaults go on each answer, errors included, so no handler has to remember them.
  server.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});
  server.set_payload_max_length(0);
  server.set_read_timeout(std::chrono::seconds(10));
  // Headers and body go out as separate writes: without it each answer
  // waits for the peer's delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(5);
  // The handlers keep this raw pointer. It stays valid as long as they do, since Impl owns the
  // server that holds them.
  Impl* impl = impl_.get();
  // Runs before any route, so no path can be reached without passing Admit. Other methods are
  // refused first and cost no login check.
  server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      Fail(req, res, 405, "only GET and HEAD: this server changes nothing");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Handled sends the answer that Admit has already filled in; Unhandled lets the request go on
    // to the route below.
    return impl->Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
  });
  // Matches any path, so unknown ones get the 404 from Page in the server's own form. httplib
  // sends HEAD requests to Get handlers too.
  server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Page(req, res);
  });
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        Fail(req, res, 500, "internal error");
      });
  // The socket calls want an IPv6 address without brackets: "[::1]" becomes "::1".
  const std::string host =
      options.host.size() > 2 && options.host.front() == '[' ? options.host.substr(1, options.host.size() - 2)
                                                             : options.host;
  // Port 0 lets the system choose a free one, and port_ then holds the real number. A failed bind
  // gives a negative result, turned into 0 because 0 is the mark for "not listening" tested below.
  if (options.port == 0) {
    port_ = server.bind_to_any_port(host);
    if (port_ < 0) port_ = 0;
  } else if (server.bind_to_port(host, options.port)) {
    port_ = options.port;
  }
  if (port_ == 0) {
    *error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return false;
  }
  // The port is bound by now, so a port in use was reported by Start and not lost in the thread.
  // The captured reference names the server owned by impl_, not a local object, so it outlives
  // this call.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // Stop() finds it running: a stop sent before it is would be lost.
  for (int i = 0; i < 500 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Can be called again, or without a successful Start: a missing server and a thread that is not
// joinable are both skipped. The stop must come before the join, because the thread returns only
// once listening has ended.
void WebServer::Stop() {
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessadon::cli::web

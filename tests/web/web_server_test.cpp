// `reports serve` over loopback: what it refuses (methods, digests, query
// strings, logins, addresses), the headers on every answer, and that stored
// text reaches the pages only escaped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "cli/web/image_size.h"
#include "cli/web/web_escape.h"
#include "cli/web/web_server.h"
#include "web_fixture.h"

namespace tessadon_test {
namespace {

using tessadon::cli::ReportDb;
using tessadon::cli::web::EscapeHtml;
using tessadon::cli::web::EscapeUrlComponent;
using tessadon::cli::web::WebServer;
using tessadon::cli::web::WebServerOptions;

// Each text goes through both functions. The HTML escape turns markup characters and both kinds of
// quote into entities and replaces what cannot be shown, so it loses information; the URL escape
// percent-encodes byte by byte and keeps even invalid UTF-8.
TEST(WebEscape, EveryContextGetsItsOwnEscape) {
  struct Case {
    std::string text, html, url;
  };
  const Case cases[] = {
      {kHostilePlate, "&lt;img src=x onerror=alert(1)&gt;", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d", "a%22b%27c%26d"},
      {"AB-12_3.~", "AB-12_3.~", "AB-12_3.~"},
      // Controls, C1 controls and bytes that are not UTF-8 become U+FFFD;
      // UTF-8 text passes.
      {std::string("x\x01y\x7F") + "\xC2\x85" + "\xFF", "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "x%01y%7F%C2%85%FF"},
      {"\xE4\xBA\xAC" "A", "\xE4\xBA\xAC" "A", "%E4%BA%ACA"},
      // An overlong '<' is no '<' in disguise.
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD", "%C0%BC"},
      {"/../?#&=+", "/../?#&amp;=+", "%2F..%2F%3F%23%26%3D%2B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHtml(c.text), c.html) << c.text;
    EXPECT_EQ(EscapeUrlComponent(c.text), c.url) << c.text;
  }
}

// The inputs hold little more than a header, as type and size have to come from the leading bytes,
// without decoding a picture.
TEST(WebImage, TypeFromMagicBytesAndSizeFromTheHeader) {
  const auto bmp = tessadon::cli::web::InspectImage(MakeBmp(33, 7, 1, 2, 3));
  EXPECT_EQ(bmp.content_type, "image/bmp");
  EXPECT_EQ(bmp.width, 33);
  EXPECT_EQ(bmp.height, 7);
  // The explicit length of 24 keeps the zero bytes, which would otherwise end the string: 8 bytes
  // of signature, 4 of chunk length, 4 of IHDR, then the width 0x0280 = 640 and the height 0x0168
  // = 360, highest byte first.
  std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x02\x80\0\0\x01\x68", 24);
  const auto png_info = tessadon::cli::web::InspectImage(png);
  EXPECT_EQ(png_info.content_type, "image/png");
  EXPECT_EQ(png_info.width, 640);
  EXPECT_EQ(png_info.height, 360);
  // SOI, an APP0 segment, then SOF0 of 480 rows and 720 columns.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04" "ab\xFF\xC0\x00\x0B\x08\x01\xE0\x02\xD0", 17);
  // The APP0 length of 4 counts its own two bytes, so "ab" is all there is to skip before SOF0.
  // There the height 0x01E0 = 480 comes before the width 0x02D0 = 720, so mixing them up fails the
  // test.
  const auto jpeg_info = tessadon::cli::web::InspectImage(jpeg);
  EXPECT_EQ(jpeg_info.content_type, "image/jpeg");
  EXPECT_EQ(jpeg_info.width, 720);
  EXPECT_EQ(jpeg_info.height, 480);
  // An SVG can carry script that a browser would run, so it must not be given an image type.
  EXPECT_EQ(tessadon::cli::web::InspectImage("<svg onload=alert(1)>").content_type, "");
}

// Gives each test its own filled store, opened by SetUp. A test calls Serve before Get, because
// the server and the client do not exist until then, and passes its own options to Serve when it
// needs a login, TLS or throttling.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(FillWebStore(dir_.path(), &filled_, &error)) << error;
    tessadon::cli::ReportDbOptions options;
    options.create = false;
    db_ = ReportDb::Open(filled_.store, options, &error);
    ASSERT_NE(db_, nullptr) << error;
  }

  void Serve(WebServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so tests do not collide. The client therefore has
    // to be made after Start, when the real port is known.
    options.port = 0;
    server_ = std::make_unique<WebServer>(db_.get(), options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(std::chrono::seconds(10));
  }

  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    return client_->Get(target.c_str(), headers);
  }

  // Members are destroyed from the last to the first: client, server, store, directory. The server
  // holds a bare pointer to the store, so db_ has to stay above server_, and dir_ above both.
  TempDir dir_;
  FilledStore filled_;
  std::unique_ptr<ReportDb> db_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebServerTest, EveryAnswerCarriesTheStrictHeaders) {
  Serve();
  const FilledReport& first = filled_.reports[0];
  // The last three are an unknown path, a refused parameter and a malformed digest: error answers
  // need the headers as much as pages do.
  const std::string targets[] = {"/",
                                 "/?plate=AB*",
                                 "/static/style.css",
                                 "/report/" + std::to_string(first.id),
                                 "/camera?name=192.0.2.10",
                                 "/api/reports",
                                 "/images/" + first.image_sha256,
                                 "/nowhere",
                                 "/?colour=red",
                                 "/images/xyz"};
  for (const std::string& target : targets) {
    auto res = Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; style-src 'self'; form-action 'self'; "
              "frame-ancestors 'none'; base-uri 'none'")
        << target;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << target;
  }
  auto image = Get("/images/" + first.image_sha256);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/bmp");
  // An image's URL contains the digest of its bytes, so the content behind it cannot change and
  // may be cached for a year (31536000 seconds). Pages show live data and must not be stored.
  EXPECT_EQ(image->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  // The first report's picture has red 40 * 0 = 0, so it can be built again here and compared byte
  // for byte.
  EXPECT_EQ(image->body, MakeBmp(kPictureWidth, kPictureHeight, 0, 90, 160));
  auto page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // The policy makes a browser ignore inline styles and scripts, so a page must not contain them.
  EXPECT_EQ(page->body.find("style="), std::string::npos);
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
}

TEST_F(WebServerTest, RefusesWhatItDoesNotServe) {
  Serve();
  const std::string sha = filled_.reports[0].image_sha256;
  // The digest in capitals would name the same bytes, but it is refused: an image has one spelling
  // of its URL.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string target;
    int status;
  };
  // A malformed or out-of-range target gets 400, a well-formed one that finds nothing gets 404. So
  // 64 zeros, a possible digest, give 404, while a digest one character too short or too long
  // gives 400; likewise report 99999 against 12x.
  const Case cases[] = {
      {"/images/" + upper, 400},
      {"/images/" + sha.substr(1), 400},
      {"/images/" + sha + "0", 400},
      {"/images/..%2F..%2Fetc%2Fpasswd", 400},
      {"/images/" + sha + "?x=1", 400},
      {"/images/" + std::string(64, '0'), 404},
      {"/?plate=A&plate=B", 400},
      {"/?colour=red", 400},
      {"/?plate=" + std::string(257, 'A'), 400},
      {"/api/reports?since=yesterday", 400},
      {"/?min_confidence=nan", 400},
      {"/?limit=0", 400},
      {"/?limit=501", 400},
      {"/?page=-1", 400},
      {"/?page=100001", 400},
      {"/report/12x", 400},
      {"/report/99999", 404},
      {"/camera", 400},
      {"/camera?name=a&days=32", 400},
  };
  for (const Case& c : cases) {
    auto res = Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target << ": " << res->body;
  }
  // These 17 names are unknown as well, which alone would give 400. The text of the answer shows
  // that it was the count that was refused.
  std::string many = "/?";
  for (int i = 0; i < 17; ++i) many += "p" + std::to_string(i) + "=1&";
  auto res = Get(many);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("too many query parameters"), std::string::npos);

  // The requests are built by hand so that one loop can send every method. A 405 has to name the
  // permitted methods in Allow.
  for (auto* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/reports";
    req.body = "x";
    auto answer = client_->send(req);
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->status, 405) << method;
    EXPECT_EQ(answer->get_header_value("Allow"), "GET, HEAD") << method;
  }
  // HEAD is answered like GET, but without the body.
  auto head = client_->Head("/api/reports");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(WebServerTest, StoredTextReachesThePagesEscaped) {
  Serve();
  const FilledReport& hostile = filled_.reports[1];
  // The query decodes to <img*, so it finds the hostile plate and also puts hostile text of its
  // own into the search form.
  auto search = Get("/?plate=%3Cimg*");
  ASSERT_TRUE(search);
  ASSERT_EQ(search->status, 200);
  EXPECT_NE(search->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(search->body.find(kHostilePlate), std::string::npos);
  EXPECT_EQ(search->body.find("<script>"), std::string::npos);
  // The query comes back in the form's value and in the page links escaped.
  EXPECT_NE(search->body.find("value=\"&lt;img*\""), std::string::npos);

  auto report = Get("/report/" + std::to_string(hostile.id));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->body.find(kHostilePlate), std::string::npos);
  // This colour starts with a quote and a closing bracket: unescaped, it would end an attribute
  // and its tag and start a script.
  EXPECT_EQ(report->body.find(kHostileColour), std::string::npos);
  EXPECT_NE(report->body.find("&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;"),
            std::string::npos);

  auto camera = Get("/camera?name=" + EscapeUrlComponent(kHostileCamera));
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->status, 200);
  EXPECT_EQ(camera->body.find(kHostileCamera), std::string::npos);
  EXPECT_NE(camera->body.find("Plate reads per hour, unix:&lt;svg onload=alert(3)&gt;"),
            std::string::npos);
  // The same name needs another escape in a link: percent-encoded in the query, where the heading
  // above has HTML entities.
  EXPECT_NE(camera->body.find("href=\"/?camera=unix%3A%3Csvg"), std::string::npos);

  // The API: the fields of `tessadon reports --json`, the text as stored.
  auto api = Get("/api/reports?plate=" + EscapeUrlComponent(kHostilePlate));
  ASSERT_TRUE(api);
  // JSON leaves the markup as it was stored, so the content type has to tell the browser that this
  // is not HTML.
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
  const auto json = nlohmann::json::parse(api->body);
  ASSERT_EQ(json["reports"].size(), 1u);
  const auto& row = json["reports"][0];
  EXPECT_EQ(row["plateno"], kHostilePlate);
  EXPECT_EQ(row["platecolorname"], kHostileColour);
  for (const char* field :
       {"report", "received", "camera", "plateno", "platecolorname", "confidence", "image"}) {
    EXPECT_TRUE(row.contains(field)) << field;
  }
  EXPECT_EQ(row["image"], "/images/" + hostile.image_sha256);
}

TEST_F(WebServerTest, PagesOfResultsFollowEachOther) {
  Serve();
  std::vector<std::string> seen;
  // Five plates at two a page come as 2, 2 and 1, and "more" turns false on page 2. The bound of
  // 10 ends the loop should it never turn false.
  for (int page = 0; page < 10; ++page) {
    auto res = Get("/api/reports?plate=AB*&limit=2&page=" + std::to_string(page));
    ASSERT_TRUE(res);
    const auto json = nlohmann::json::parse(res->body);
    for (const auto& row : json["reports"]) seen.push_back(row["plateno"]);
    if (!json["more"].get<bool>()) break;
  }
  // The report stored last comes first, and plates within a report keep their order. AB127CD leads
  // although its time was moved back three hours. The fourth report is split between pages 0 and
  // 1, so a plate lost or repeated at a page break would show.
  EXPECT_EQ(seen, (std::vector<std::string>{"AB127CD", "AB124CD", "AB125CD", "AB126CD",
                                            "AB123CD"}));
  auto page = Get("/?plate=AB*&limit=2&page=1");
  ASSERT_TRUE(page);
  // The link back leads to page 0, whose number is left out; the next one leads to page 2. The
  // star is percent-encoded for the URL, and each & becomes an entity for the attribute.
  EXPECT_NE(page->body.find("href=\"/?plate=AB%2A&amp;limit=2\""), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/?plate=AB%2A&amp;limit=2&amp;page=2\""), std::string::npos);
}

TEST(WebAccess, ANonLoopbackAddressNeedsPasswordAndTlsOrTheUnsafeFlag) {
  tessadon::tools::Credentials credentials;
  std::string error;
  ASSERT_TRUE(tessadon::tools::MakeCredentials("admin", "pw", 10, &credentials, &error));
  struct Case {
    std::string host;
    bool password, tls, insecure, allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, false, true}, {"127.8.9.10", false, false, false, true},
      {"::1", false, false, false, true},       {"localhost", false, false, false, true},
      {"0.0.0.0", false, false, false, false},  {"192.0.2.1", true, false, false, false},
      {"::", false, true, false, false},        {"128.0.0.1", false, false, false, false},
      {"0.0.0.0", true, true, false, true},     {"0.0.0.0", false, false, true, true},
  };
  for (const Case& c : cases) {
    WebServerOptions options;
    options.host = c.host;
    if (c.password) options.credentials = credentials;
    // The test makes no x.pem: the check goes by whether the names are set.
    if (c.tls) options.cert = options.key = "x.pem";
    options.insecure_no_auth = c.insecure;
    error.clear();
    EXPECT_EQ(tessadon::cli::web::CheckAccess(options, &error), c.allowed) << c.host << error;
  }
  // The command says why and exits 2, before it opens any store.
  ChildProcess child({TESSADON_CLI_PATH, "reports", "serve", "--listen", "0.0.0.0:0", "--store",
                      "sqlite:/nonexistent/reports.db"});
  ChildResult result;
  ASSERT_TRUE(child.Wait(std::chrono::seconds(20), &result));
  EXPECT_EQ(result.exit_code, 2) << result.err;
  // The store named above does not exist either, so an error about the flag shows that the address
  // was judged first.
  EXPECT_NE(result.err.find("--insecure-no-auth"), std::string::npos) << result.err;
}

// With --cert/--key the pages are served over TLS only, with the same
// login and headers; a client that does not trust the certificate, or that
// speaks plain HTTP, gets no page.
TEST_F(WebServerTest, OverTlsThePagesNeedTheLoginAndPlainHttpGetsNothing) {
  const std::string tls_dir = dir_.path().string();
  ASSERT_EQ(std::system(("cd '" + tls_dir +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout web.key -out web.pem "
                         ">/dev/null 2>&1")
                            .c_str()),
            0)
      << "openssl could not make a certificate";
  WebServerOptions options;
  options.cert = tls_dir + "/web.pem";
  options.key = tls_dir + "/web.key";
  tessadon::tools::Credentials credentials;
  std::string error;
  ASSERT_TRUE(tessadon::tools::MakeCredentials("admin", "s3cret", 1000, &credentials, &error));
  options.credentials = credentials;
  Serve(options);

  httplib::SSLClient trusting("127.0.0.1", server_->port());
  // The certificate is self-signed, so it serves as its own authority.
  trusting.set_ca_cert_path(options.cert.c_str());
  trusting.enable_server_certificate_verification(true);
  trusting.set_read_timeout(std::chrono::seconds(10));
  auto anonymous = trusting.Get("/");
  ASSERT_TRUE(anonymous) << httplib::to_string(anonymous.error());
  // A 401 rather than a failed request shows that the TLS handshake succeeded and only the login
  // was missing.
  EXPECT_EQ(anonymous->status, 401);
  const httplib::Headers login = {httplib::make_basic_authentication_header("admin", "s3cret")};
  auto page = trusting.Get("/", login);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(filled_.reports[0].plates[0].plate.substr(0, 2)), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            tessadon::cli::web::kContentSecurityPolicy);

  httplib::SSLClient doubting("127.0.0.1", server_->port());
  doubting.enable_server_certificate_verification(true);
  // With no authority to vouch for the certificate the request must fail in the handshake, before
  // the correct login is sent.
  doubting.set_ca_cert_path("/nonexistent-ca.pem");
  EXPECT_FALSE(doubting.Get("/", login));
  // The fixture's client speaks plain HTTP.
  EXPECT_FALSE(Get("/", login));
}

TEST_F(WebServerTest, FailedLoginsFromAnAddressWaitLongerEachTime) {
  WebServerOptions options;
  tessadon::tools::Credentials credentials;
  std::string error;
  ASSERT_TRUE(tessadon::tools::MakeCredentials("admin", "s3cret", 1000, &credentials, &error));
  options.credentials = credentials;
  // One failure is free and the first wait is 300 ms, short enough for the test to sit through.
  options.throttle = {1, std::chrono::milliseconds(300), std::chrono::seconds(60), 64};
  Serve(options);
  const httplib::Headers wrong = {httplib::make_basic_authentication_header("admin", "guess")};
  const httplib::Headers right = {httplib::make_basic_authentication_header("admin", "s3cret")};

  // A request without a login must not use up the free failure: the wrong login after it still
  // gets 401, not 429.
  auto anonymous = Get("/");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_NE(anonymous->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
  auto first = Get("/", wrong);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  // The free failure is spent: the next attempt waits, whatever it holds.
  std::chrono::milliseconds waited(0);
  // Each round tries the right login too early, sleeps out the wait, then fails once more, which
  // doubles the next wait: 300, 600, 1200 ms. A refused attempt must not lengthen the wait, or the
  // wrong login after the sleep would get 429. The last round leaves out the failure so that the
  // right login can follow.
  for (const int expected_ms : {300, 600, 1200}) {
    auto refused = Get("/", right);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << expected_ms;
    // Retry-After is in whole seconds, rounded up so that a client does not come back too early:
    // 300 and 600 ms give 1, 1200 ms gives 2.
    EXPECT_EQ(refused->get_header_value("Retry-After"),
              std::to_string((expected_ms + 999) / 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(expected_ms + 50));
    waited += std::chrono::milliseconds(expected_ms);
    if (expected_ms == 1200) break;
    auto failed = Get("/", wrong);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 401);
  }
  auto in = Get("/", right);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  // Once in, the same header needs no new check; a wrong one is still wrong.
  EXPECT_EQ(Get("/api/reports", right)->status, 200);
  EXPECT_EQ(Get("/api/reports", wrong)->status, 401);
}

}  // namespace
}  // namespace tessadon_test

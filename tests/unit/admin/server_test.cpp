// The admin server over real sockets: the guard in front of every route but
// the static files, the token rules, the page and its cookie, and what
// hostile or oversized requests get.
#include "admin/server.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <future>
#include <random>

#include "admin/guard.h"
#include "admin/page.h"
#include "base/base64.h"
#include "server_fixture.h"
#include "support/nats_server.h"

namespace admin {
namespace {

using testing_support::HttpConnection;
using testing_support::RawRequest;

// The exact body expected on every 401.
const char kUnauthorized[] =
    "unauthorized — open the URL the connector printed on start (it carries a one-time token), "
    "or send it as the X-Vorn-Token header\n";
const std::string kCookie = std::string("vorn_admin=") + kToken;

// kToken with one byte changed at `at`.
std::string Altered(std::size_t at) {
  // Copying into std::string and changing one position keeps the length at 32 while the text
  // always differs. For example, 'Z' becomes 'A' and 'A' becomes 'B'.
  std::string token = kToken;
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

TEST_F(AdminServerTest, OnlyLoopbackHostsPassTheGuard) {
  struct Case {
    std::string name;
    std::string target;
    RawHeaders host;  // the Host headers sent
    bool passes;
  };
  // A target in absolute form is judged by the host it names, not by the Host header. That is why
  // the last case passes with Host evil.com and the one before it fails with Host localhost.
  const Case cases[] = {
      {"ip and port", "/", {{"Host", "127.0.0.1:8765"}}, true},
      {"ip", "/", {{"Host", "127.0.0.1"}}, true},
      {"localhost", "/", {{"Host", "localhost"}}, true},
      {"localhost and port", "/", {{"Host", "localhost:8765"}}, true},
      {"bracketed ipv6 and port", "/", {{"Host", "[::1]:8765"}}, true},
      {"bare ipv6", "/", {{"Host", "::1"}}, true},
      {"another loopback ip", "/", {{"Host", "127.0.0.2"}}, false},
      {"any address", "/", {{"Host", "0.0.0.0:8765"}}, false},
      {"upper case", "/", {{"Host", "LOCALHOST"}}, false},
      {"mixed case and port", "/", {{"Host", "Localhost:8765"}}, false},
      {"rebinding name", "/", {{"Host", "127.0.0.1.nip.io"}}, false},
      {"rebinding name and port", "/", {{"Host", "127.0.0.1.nip.io:8765"}}, false},
      {"trailing dot", "/", {{"Host", "localhost."}}, false},
      {"trailing dot and port", "/", {{"Host", "localhost.:8765"}}, false},
      {"other site", "/", {{"Host", "evil.com"}}, false},
      {"empty", "/", {{"Host", ""}}, false},
      {"missing", "/", {}, false},
      {"bracketed ipv6 without port", "/", {{"Host", "[::1]"}}, false},
      {"port that is not a number", "/", {{"Host", "localhost:80x"}}, false},
      {"two ports", "/", {{"Host", "127.0.0.1:80:80"}}, false},
      {"user info", "/", {{"Host", "evil.com@localhost"}}, false},
      {"second Host header", "/", {{"Host", "127.0.0.1"}, {"Host", "evil.com"}}, false},
      {"absolute form naming another host", "http://evil.com/", {{"Host", "127.0.0.1"}}, false},
      {"absolute form naming a rebinding host", "http://localhost.:8765/", {{"Host", "localhost"}}, false},
      {"absolute form naming this host", "http://127.0.0.1:8765/", {{"Host", "evil.com"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHeaders headers = c.host;
    // The valid cookie is added so a passing host reaches the page with 200 instead of stopping at
    // 401.
    headers.emplace_back("Cookie", kCookie);
    const auto reply = Send("GET", c.target, headers);
    if (c.passes) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.headers.at("content-type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "forbidden host\n");
    }
  }
}

// A Host value passes exactly when it is one of the three loopback names,
// the first two with or without a port of digits, "::1" bare or bracketed
// with one: checked over many small alterations of passing values.
TEST(GuardPropertyTest, AlteredHostsPassOnlyWhenStillLoopback) {
  // FullMatch anchors the pattern at both ends, so any extra character outside these forms fails.
  const RE2 passing(R"((127\.0\.0\.1|localhost)(:[0-9]+)?|::1|\[::1\]:[0-9]+)");
  const std::string seeds[] = {"127.0.0.1:8765", "localhost", "localhost:1", "[::1]:8765", "::1"};
  // Besides the seeds' own characters, the alphabet adds upper case, '@', '%', a space and a tab
  // to make near misses.
  const std::string alphabet = "0123456789.:[]@ abcdefhlostxLOCAHST\t%";
  // A fixed seed makes every run draw the same hosts, so a failure reproduces.
  std::mt19937 rng(20261216);
  int passed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string host = seeds[rng() % std::size(seeds)];
    // One to three edits per host, each an insert, a delete or a replace at a random position. The
    // position may equal the length, which lets an insert append, while a delete or replace there
    // does nothing.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t at = host.empty() ? 0 : rng() % (host.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: host.insert(at, 1, c); break;
        case 1: if (at < host.size()) host.erase(at, 1); break;
        default: if (at < host.size()) host[at] = c; break;
      }
    }
    const Request request{.method = "GET", .target = "/", .headers = {{"Host", host}}};
    const bool expected = RE2::FullMatch(host, passing);
    passed += expected;
    // The guard is called directly, without a socket; an empty refusal means the host passed.
    EXPECT_EQ(!guardRefusal(request).has_value(), expected) << '"' << host << '"';
  }
  // Makes sure the random edits also produce hosts that should pass, so the comparison is not made
  // only against refusals.
  EXPECT_GT(passed, 100);  // the alterations also make passing values
}

TEST_F(AdminServerTest, StateChangingRequestsNeedTheLocalHeaderAndTheirOwnOrigin) {
  struct Case {
    std::string method;
    RawHeaders extra;
    int status;
    std::string body;  // for refusals
  };
  const std::string own = "http://" + address();
  const Case cases[] = {
      {"POST", {{"X-Vorn-Local", "1"}}, 200, ""},
      {"POST", {}, 403, "missing local header\n"},
      {"POST", {{"X-Vorn-Local", "true"}}, 403, "missing local header\n"},
      {"POST", {{"X-Vorn-Local", "0"}}, 403, "missing local header\n"},
      {"POST", {{"X-Vorn-Local", "11"}}, 403, "missing local header\n"},
      {"POST", {{"X-Vorn-Local", ""}}, 403, "missing local header\n"},
      {"GET", {}, 200, ""},
      {"PUT", {}, 200, ""},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", own}}, 200, ""},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", "http://evil.com"}}, 403, "forbidden origin\n"},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", "null"}}, 403, "forbidden origin\n"},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", "https://" + address()}}, 403, "forbidden origin\n"},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", own + "/"}}, 403, "forbidden origin\n"},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", "http://localhost:8765"}}, 403, "forbidden origin\n"},
      {"POST", {{"X-Vorn-Local", "1"}, {"Origin", ""}}, 403, "forbidden origin\n"},
      {"DELETE", {{"Origin", "http://evil.com"}}, 403, "forbidden origin\n"},
      {"GET", {{"Origin", "http://evil.com"}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + ::testing::PrintToString(c.extra));
    RawHeaders headers = Authorized();
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    // Only GET goes without a body; every other method sends "{}".
    const auto reply = Send(c.method, "/", headers, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(reply.status, c.status);
    // Bodies are compared only on refusals.
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(AdminServerTest, TokenInHeaderCookieOrLaunchParameter) {
  struct Case {
    std::string name;
    std::string target;
    RawHeaders auth;
    int status;
  };
  const std::string token = kToken;
  // The header is used when it is non-empty, even beside a good cookie, and an empty one falls
  // back to the cookie. Only the first vorn_admin pair in the first Cookie header counts. A launch
  // parameter t is honoured only on "/", where it redirects with 303. A wrong one refuses even
  // with good credentials, and an empty one is ignored.
  const Case cases[] = {
      {"nothing", "/", {}, 401},
      {"header", "/", {{"X-Vorn-Token", token}}, 200},
      {"cookie", "/", {{"Cookie", kCookie}}, 200},
      {"cookie among others", "/", {{"Cookie", "a=1; " + kCookie + "; b=2"}}, 200},
      {"header wins over a wrong cookie", "/", {{"X-Vorn-Token", token}, {"Cookie", "vorn_admin=x"}}, 200},
      {"wrong header beside a good cookie", "/", {{"X-Vorn-Token", Altered(31)}, {"Cookie", kCookie}}, 401},
      {"empty header falls back to the cookie", "/", {{"X-Vorn-Token", ""}, {"Cookie", kCookie}}, 200},
      {"first byte wrong", "/", {{"X-Vorn-Token", Altered(0)}}, 401},
      {"middle byte wrong", "/", {{"X-Vorn-Token", Altered(16)}}, 401},
      {"last byte wrong", "/", {{"Cookie", "vorn_admin=" + Altered(31)}}, 401},
      {"one byte short", "/", {{"X-Vorn-Token", token.substr(0, 31)}}, 401},
      {"one byte long", "/", {{"X-Vorn-Token", token + "x"}}, 401},
      {"prefix of the token", "/", {{"X-Vorn-Token", token.substr(0, 1)}}, 401},
      {"first cookie of the name counts", "/", {{"Cookie", "vorn_admin=x; " + kCookie}}, 401},
      {"a later cookie header does not", "/", {{"Cookie", kCookie}, {"Cookie", "vorn_admin=x"}}, 200},
      {"cookie of another name", "/", {{"Cookie", "vorn_admin2=" + token}}, 401},
      {"token as a query parameter of another name", "/?token=" + token, {}, 401},
      {"launch parameter", "/?t=" + token, {}, 303},
      {"wrong launch parameter beside a good cookie", "/?t=" + Altered(5), {{"Cookie", kCookie}}, 401},
      {"short launch parameter beside a good header", "/?t=abc", {{"X-Vorn-Token", token}}, 401},
      {"empty launch parameter, good cookie", "/?t=", {{"Cookie", kCookie}}, 200},
      {"launch parameter on another path", "/x?t=" + token, {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host is always the server's own address, so only the credentials decide the outcome.
    RawHeaders headers{{"Host", address()}};
    headers.insert(headers.end(), c.auth.begin(), c.auth.end());
    const auto reply = Send("GET", c.target, headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, kUnauthorized);
      EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(AdminServerTest, LaunchURLSetsTheCookieAndRedirectsToThePage) {
  const std::string url = server().URL(address());
  ASSERT_EQ(url, "http://" + address() + "/?t=" + kToken);
  // Only the path and query of the launch URL are sent.
  const auto redirect = Send("GET", url.substr(url.find("/?")), {{"Host", address()}});
  ASSERT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.headers.at("location"), "/");
  const std::string cookie = redirect.headers.at("set-cookie");
  // Without Domain, Expires, Max-Age or Secure, the browser keeps the cookie for this host only,
  // for the session, and sends it over plain http.
  EXPECT_EQ(cookie, kCookie + "; Path=/; HttpOnly; SameSite=Strict");
  for (const char* absent : {"Domain", "Expires", "Max-Age", "Secure"}) {
    EXPECT_EQ(cookie.find(absent), std::string::npos) << absent;
  }

  // Only the name=value part before the first ';' is sent back, as a browser would.
  const auto page = Send("GET", "/", {{"Host", address()}, {"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Vorn Connector — настройка</title>"), std::string::npos);
  EXPECT_EQ(page.headers.at("x-frame-options"), "DENY");
  EXPECT_EQ(page.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.headers.at("referrer-policy"), "no-referrer");
}

TEST_F(AdminServerTest, PathsUnderThePageAndTheStaticFolders) {
  struct Case {
    std::string target;
    RawHeaders headers;
    int status;
    std::string content_type;
  };
  const RawHeaders stranger{{"Host", "evil.com"}};
  // Files under /brand/ and /fonts/ are served to any Host, or none, while other paths meet the
  // guard first. Dot-dot paths, raw or percent-encoded, and names not in the folders answer 404.
  const Case cases[] = {
      {"/favicon.ico", Authorized(), 404, "text/plain; charset=utf-8"},
      {"/favicon.ico", stranger, 403, "text/plain; charset=utf-8"},  // the guard comes first
      {"/index.html", Authorized(), 404, "text/plain; charset=utf-8"},
      {"/brand/favicon.svg", stranger, 200, "image/svg+xml"},
      {"/brand/favicon.svg", {}, 200, "image/svg+xml"},
      {"/brand/missing.svg", stranger, 404, "text/plain; charset=utf-8"},
      {"/brand/", stranger, 404, "text/plain; charset=utf-8"},
      {"/brand/../web/index.html", stranger, 404, "text/plain; charset=utf-8"},
      {"/brand/%2e%2e/web/index.html", stranger, 404, "text/plain; charset=utf-8"},
      // Built in from the geist package that scripts/deps.sh installs.
      {"/fonts/Geist-Variable.woff2", stranger, 200, "font/woff2"},
      {"/fonts/GeistMono-Variable.woff2", {}, 200, "font/woff2"},
      {"/fonts/Geist.woff2", stranger, 404, "text/plain; charset=utf-8"},
      {"/fonts/../brand/favicon.svg", stranger, 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + ::testing::PrintToString(c.headers));
    const auto reply = Send("GET", c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    // A reply without a content type is compared as an empty string.
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", c.content_type);
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "404 page not found\n");
    }
    if (c.status == 200) {
      // The file's own bytes: an SVG document or a WOFF2 font's signature.
      EXPECT_TRUE(reply.body.starts_with(c.content_type == "font/woff2" ? "wOF2" : "<svg")) << c.target;
    }
  }
}

TEST(ContentTypeTest, ByExtension) {
  // Only the last extension counts, so "x.woff2.txt" and a name with no extension both get
  // application/octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"fonts/Geist-Variable.woff2", "font/woff2"}, {"brand/favicon.svg", "image/svg+xml"},
      {"web/index.html", "text/html; charset=utf-8"}, {"brand/logo.png", "image/png"},
      {"brand/x.woff2.txt", "application/octet-stream"}, {"brand/noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeOf(name), type) << name;
}

// No route answers a stranger: every registered pattern (and a path below
// each prefix pattern) is refused by the guard, and without the token every
// guarded one is refused by the token check, whatever the method.
TEST_F(AdminServerTest, NoRouteAnswersBeforeTheGuardAndTheToken) {
  // At least three patterns are expected, among them the two static prefixes skipped below.
  const std::vector<std::string> patterns = server().Patterns();
  ASSERT_GE(patterns.size(), 3u);
  for (const std::string& pattern : patterns) {
    // The static folders answer any Host, so they are exempt from both checks.
    if (pattern == "/fonts/" || pattern == "/brand/") continue;
    std::vector<std::string> paths{pattern};
    // A pattern ending in '/' is also tried with a path below it, such as "/x" under "/".
    if (pattern.ends_with('/')) paths.push_back(pattern + "x");
    for (const std::string& path : paths) {
      for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        const RawHeaders local{{"X-Vorn-Local", "1"}};
        // The stranger carries every valid credential, so the 403 can come only from the Host.
        RawHeaders stranger = {{"Host", "evil.com"}, {"Cookie", kCookie}, {"X-Vorn-Token", kToken}};
        stranger.insert(stranger.end(), local.begin(), local.end());
        auto reply = Send(method, path, stranger, "{}");
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, "forbidden host\n");
        RawHeaders tokenless = {{"Host", address()}};
        tokenless.insert(tokenless.end(), local.begin(), local.end());
        reply = Send(method, path, tokenless, "{}");
        // "/" itself must ask for the token. "/x" under the "/" pattern may instead answer 404, as
        // the launch parameter case on "/x" also shows.
        if (path == "/") {
          EXPECT_EQ(reply.status, 401);
        } else {
          EXPECT_TRUE(reply.status == 401 || (pattern == "/" && reply.status == 404)) << reply.status;
        }
      }
    }
  }
}

TEST_F(AdminServerTest, BodiesOverTheLimitAreRefusedWithoutHoldingThem) {
  RawHeaders headers = Authorized();
  headers.emplace_back("X-Vorn-Local", "1");
  {
    // Announced: refused on the headers alone.
    HttpConnection conn(address());
    RawHeaders announced = headers;
    // A declared length of 10,000,000 bytes is refused with 413 before any body is sent.
    announced.emplace_back("Content-Length", "10000000");
    ASSERT_TRUE(conn.Send(RawRequest("POST", "/api/save", announced)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  {
    // Chunked: refused once the limit passes, long before 10 MB arrived.
    HttpConnection conn(address());
    RawHeaders chunked = headers;
    chunked.emplace_back("Transfer-Encoding", "chunked");
    ASSERT_TRUE(conn.Send(RawRequest("POST", "/api/save", chunked)));
    // Each chunk holds 0x10000 = 65,536 bytes after its hex size line. At most 32 are sent, about
    // 2 MiB, and the loop stops as soon as a send fails because the server closed the connection.
    const std::string chunk = "10000\r\n" + std::string(0x10000, '[') + "\r\n";
    for (int i = 0; i < 32 && conn.Send(chunk); ++i) {
    }
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  // A body at the limit of nested JSON is answered, not crashed on.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  EXPECT_NE(Send("POST", "/api/save", headers, deep).status, 0);
  EXPECT_EQ(Send("GET", "/", Authorized()).status, 200);
}

TEST_F(AdminServerTest, ServeRefusesABusyOrNonLoopbackAddress) {
  const auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int announced = 0;  // a refused address is never announced as listening
  const auto listening = [&] { ++announced; };
  // The fixture's server already holds this address, so a second Serve on it fails to bind.
  auto busy = server().Serve(ctx, address(), listening);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp " + address() + ": Address already in use");
  const std::string port = std::to_string(testing_support::FreePort());
  for (const std::string host : {"0.0.0.0", ""}) {
    auto open = server().Serve(ctx, host + ":" + port, listening);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "listen tcp " + host + ":" + port + ": 0.0.0.0 is not a loopback address");
  }
  EXPECT_EQ(announced, 0);
}

TEST(AdminServeTest, EndsPromptlyWhenItsContextEndsWithIdleConnectionsOpen) {
  // A server of its own, outside the fixture, so the test controls when its context ends.
  const Server server({.cfg_path = "", .version = "v0.7.4", .pair = {}, .token = kToken});
  const int port = testing_support::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status served;
  std::promise<void> listening;
  std::jthread serving([&] { served = server.Serve(ctx, address, [&] { listening.set_value(); }); });
  // Announced only once connections are taken: the first one goes through.
  ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  // Ten connections each finish one request on a route that needs no token, then stay open and
  // idle.
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(address));
    ASSERT_TRUE(idle.back()->Send(RawRequest("GET", "/brand/favicon.svg", {{"Host", "localhost"}})));
    ASSERT_TRUE(idle.back()->Read());
  }
  const auto start = std::chrono::steady_clock::now();
  cancel();
  serving.join();
  // From cancel to join must take under two seconds, so Serve does not wait for idle clients to
  // leave. Each of them must then see its connection end within two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(served);
  for (auto& conn : idle) EXPECT_TRUE(conn->EndsWithin(std::chrono::seconds(2)));
}

class NewTokenTest : public ::testing::Test {
 protected:
  // The variable is cleared after every test so later ones get a random token.
  void TearDown() override { ::unsetenv("VORN_ADMIN_TOKEN"); }
};

TEST_F(NewTokenTest, RandomUnlessTheEnvironmentFixesOne) {
  ::unsetenv("VORN_ADMIN_TOKEN");
  auto first = newToken();
  auto second = newToken();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  // 32 base64url characters decode to 24 bytes, as 24 × 4 / 3 = 32.
  EXPECT_TRUE(RE2::FullMatch(*first, "[A-Za-z0-9_-]{32}")) << *first;
  EXPECT_EQ(base::Base64URLDecode(*first).value_or("").size(), 24u);
  EXPECT_NE(*first, *second);

  struct Case {
    std::string value;
    std::string token;  // empty: random
    std::string error;
  };
  const std::string long_token(40, 'k');
  // An empty value means a random token. 40 'k' shows there is no upper bound, and 32 '~' is
  // accepted as given. Values shorter than 32 characters fail, and ';', a space or CR LF fail with
  // the "may hold only" message.
  const Case cases[] = {
      {"", "", ""},
      {long_token, long_token, ""},
      {std::string(32, '~'), std::string(32, '~'), ""},
      {std::string(31, 'k'), "", "VORN_ADMIN_TOKEN is too short: it needs at least 32 characters"},
      {"short", "", "VORN_ADMIN_TOKEN is too short: it needs at least 32 characters"},
      {std::string(32, 'k') + ";x", "", "VORN_ADMIN_TOKEN may hold only"},
      {std::string(32, 'k') + " x", "", "VORN_ADMIN_TOKEN may hold only"},
      {std::string(32, 'k') + "\r\nSet-Cookie: a=b", "", "VORN_ADMIN_TOKEN may hold only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("VORN_ADMIN_TOKEN", c.value.c_str(), 1);
    auto token = newToken();
    if (!c.error.empty()) {
      ASSERT_FALSE(token);
      EXPECT_TRUE(token.error().message().starts_with(c.error)) << token.error().message();
    } else if (c.token.empty()) {
      ASSERT_TRUE(token);
      EXPECT_EQ(token->size(), 32u);
    } else {
      EXPECT_EQ(token.value_or(""), c.token);
    }
  }
}

}  // namespace
}  // namespace admin

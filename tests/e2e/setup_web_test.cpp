// `connector setup` serving the web UI: the launch URL it prints, the
// cookie and page behind it, the end on an interrupt, and the ways it
// refuses to start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "support/child.h"
#include "support/http_client.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::HttpConnection;
using testing_support::RawRequest;
using testing_support::TempDir;

std::vector<std::string> SetupCommand(const TempDir& dir, const std::string& addr) {
  return {CONNECTOR_BINARY, "setup", "--config", dir.path() + "/connector.yaml", "--addr", addr};
}

// Sends one GET on a new connection and returns the reply. A failed connect, send or read gives a
// default-constructed HttpReply, so the caller's status assertion fails before any header of an
// absent reply is looked up.
testing_support::HttpReply Get(const std::string& address, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpConnection conn(address);
  if (!conn.Connected() || !conn.Send(RawRequest("GET", target, headers))) return {};
  return conn.Read().value_or(testing_support::HttpReply{});
}

// The launch URL from the log line, or empty.
std::string LaunchURL(const std::string& err) {
  std::string url;
  // Multiline mode makes ^ and $ match at each log line. The line must carry the logger's
  // date-and-time prefix, and only the non-space URL is captured. With no matching line the URL
  // stays empty, which the starts_with assertion then rejects.
  RE2::PartialMatch(err, R"((?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d connector setup — open (\S+) in your browser$)",
                    &url);
  return url;
}

// Each case starts its own setup server in a fresh directory, follows the printed launch URL as a
// browser would, checks the cookie it gets and the page behind it, and ends the server with
// SIGINT.
TEST(SetupWebTest, LaunchURLOpensThePageAndAnInterruptEndsTheServer) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string token;  // empty: a fresh random one
  };
  // Forty characters, above the 32-character minimum that the refusal test below shows for
  // VORN_ADMIN_TOKEN.
  const std::string fixed = "a-fixed-admin-token-of-forty-characters!";
  const Case cases[] = {{"random token", {}, ""}, {"fixed token", {{"VORN_ADMIN_TOKEN", fixed}}, fixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = testing_support::FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Child setup(SetupCommand(dir, address), c.env);
    ASSERT_TRUE(setup.WaitForErr("in your browser")) << setup.ErrSoFar();
    // The URL is printed just before the server listens.
    ASSERT_TRUE(testing_support::WaitForPort(port, 10s));
    const std::string url = LaunchURL(setup.ErrSoFar());
    ASSERT_TRUE(url.starts_with("http://" + address + "/?t=")) << setup.ErrSoFar();
    const std::string token = url.substr(url.find("?t=") + 3);
    if (c.token.empty()) {
      // A generated token must be exactly 32 characters of the URL-safe alphabet: letters, digits,
      // '_' and '-'.
      EXPECT_TRUE(RE2::FullMatch(token, "[A-Za-z0-9_-]{32}")) << token;
    } else {
      EXPECT_EQ(token, c.token);
    }

    // Opening the launch URL must answer 303 back to "/" and set the admin cookie holding the same
    // token.
    const auto redirect = Get(address, "/?t=" + token, {{"Host", address}});
    ASSERT_EQ(redirect.status, 303);
    EXPECT_EQ(redirect.headers.at("location"), "/");
    const std::string cookie = redirect.headers.at("set-cookie");
    EXPECT_EQ(cookie, "vorn_admin=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    // Only the name=value part before the first ';' is sent back, as a browser returns a cookie.
    // The request after it, without the cookie, must get 401.
    const auto page = Get(address, "/", {{"Host", address}, {"Cookie", cookie.substr(0, cookie.find(';'))}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Vorn Connector — настройка</title>"), std::string::npos);
    EXPECT_EQ(Get(address, "/", {{"Host", address}}).status, 401);

    setup.Signal(SIGINT);
    const auto result = setup.Wait(10s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    // The token is printed once, in the launch URL, and nowhere else.
    std::size_t seen = 0;
    // Each search starts one character past the last match, so every occurrence of the token in
    // the log is counted.
    for (std::size_t at = result.err.find(token); at != std::string::npos; at = result.err.find(token, at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, 1u) << result.err;
  }
}

// A listening socket on a free loopback port, closed on destruction.
class Occupied {
 public:
  // Binding port 0 on loopback lets the kernel choose a free port, and getsockname then reads
  // which one it chose. listen keeps the port busy, so the connector's own listen on it fails.
  Occupied() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is in network byte order, hence ntohs.
    port_ = ntohs(addr.sin_port);
  }
  ~Occupied() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every case must end at startup with exit code 1. The form of the expected message decides how
// the last log line is compared.
TEST(SetupWebTest, RefusesToStartOnABadAddressOrToken) {
  const Occupied occupied;
  const std::string busy = "127.0.0.1:" + std::to_string(occupied.port());
  const std::string free_port = std::to_string(testing_support::FreePort());
  struct Case {
    std::string addr;
    std::map<std::string, std::string> env;
    std::string last_line;  // a log line when it starts with "setup:"
  };
  const Case cases[] = {
      {busy, {}, "setup: listen tcp " + busy + ": Address already in use"},
      {"0.0.0.0:" + free_port, {}, "setup: listen tcp 0.0.0.0:" + free_port + ": 0.0.0.0 is not a loopback address"},
      {"127.0.0.1:" + free_port, {{"VORN_ADMIN_TOKEN", "too-short"}},
       "connector: VORN_ADMIN_TOKEN is too short: it needs at least 32 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    TempDir dir;
    Child setup(SetupCommand(dir, c.addr), c.env);
    const auto result = setup.Wait(10s);
    EXPECT_EQ(result.exit_code, 1);
    // Drops the final newline, then keeps the text after the last remaining newline, which is the
    // last log line. With a single line, rfind gives npos, and npos + 1 wraps to 0, so the whole
    // text is kept.
    std::string last = result.err.substr(0, result.err.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    // Messages starting with "setup:" come through the timestamped logger, so they are matched
    // after a timestamp, with QuoteMeta escaping the expected text. The token error instead must
    // be the whole of standard error, with no prefix.
    if (c.last_line.starts_with("setup:")) {
      EXPECT_TRUE(RE2::FullMatch(last, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + RE2::QuoteMeta(c.last_line)))
          << result.err;
    } else {
      EXPECT_EQ(result.err, c.last_line + "\n");
    }
  }
}

}  // namespace

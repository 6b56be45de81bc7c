// The client through an HTTP forward proxy (a real tinyproxy): every kind of
// server URL is tunnelled with CONNECT, no_proxy goes around it, and a proxy
// that refuses or wants other credentials gives a clear error that never
// shows the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "nats/connection.h"
#include "support/nats_server.h"
#include "support/tinyproxy.h"

namespace nats {
namespace {

using namespace std::chrono_literals;
using testing_support::NatsServer;
using testing_support::Tinyproxy;

// Missing names give an empty string, so each test sets only the variables it names and ignores
// the real environment.
base::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Subscribes before publishing so the message cannot be missed, then waits up to 5 seconds for it
// and checks that it comes back unchanged.
void ExpectRoundTrip(Connection& conn, const std::string& what) {
  auto sub = conn.SubscribeSync("through");
  ASSERT_TRUE(sub) << what;
  ASSERT_TRUE(conn.Publish("through", what));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto msg = (*sub)->NextMsg(ctx);
  ASSERT_TRUE(msg) << what << ": " << msg.error().message();
  EXPECT_EQ(msg->data, what);
}

TEST(ProxyTest, EveryKindOfServerUrlIsTunnelled) {
  testing_support::TempDir dir;
  const auto cert = testing_support::MakeTestCert(dir);
  NatsServer plain;
  // The second server serves websocket over TLS, so the table also covers a wss URL.
  NatsServer secure({.ws_cert_file = cert.cert_file, .ws_key_file = cert.key_file});
  Tinyproxy proxy;
  struct Case {
    std::string url;
    std::string variable;  // the one the scheme reads
    int port;
  };
  const Case cases[] = {
      {plain.NatsUrl(), "all_proxy", plain.port()},
      {plain.WsUrl(), "http_proxy", plain.ws_port()},
      {secure.WsUrl(), "HTTPS_PROXY", secure.ws_port()},
  };
  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  // Each case sets only the variable its scheme reads; the proxy log must show a CONNECT to the
  // matching server port, which is the NATS port or the websocket port.
  for (const Case& c : cases) {
    auto conn = Connection::Connect({.url = c.url, .env = Env({{c.variable, proxy.Url()}})});
    ASSERT_TRUE(conn) << c.url << ": " << conn.error().message();
    ExpectRoundTrip(**conn, c.url);
    EXPECT_TRUE(proxy.Saw("CONNECT 127.0.0.1:" + std::to_string(c.port) + " ")) << c.url;
  }
  ::unsetenv("SSL_CERT_FILE");

  // The reconnection after a server restart takes the proxy again.
  auto conn = Connection::Connect({.url = plain.NatsUrl(), .env = Env({{"all_proxy", proxy.Url()}}),
                                   .reconnect_wait = 100ms});
  ASSERT_TRUE(conn);
  // Counts proxy requests before the restart so that a new CONNECT can be detected.
  const auto before = proxy.Requests().size();
  plain.Stop();
  plain.Start();
  // Polls up to 100 times at 100ms, about 10 seconds, until the proxy sees a new request.
  for (int i = 0; i < 100 && proxy.Requests().size() == before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GT(proxy.Requests().size(), before);
  ExpectRoundTrip(**conn, "after restart");
}

TEST(ProxyTest, NoProxyConnectsDirectly) {
  NatsServer server;
  Tinyproxy proxy;
  // An exact address, a CIDR range and the wildcard must each bypass the proxy.
  for (const char* no_proxy : {"127.0.0.1", "127.0.0.0/8", "*"}) {
    auto conn = Connection::Connect(
        {.url = server.WsUrl(), .env = Env({{"http_proxy", proxy.Url()}, {"NO_PROXY", no_proxy}})});
    ASSERT_TRUE(conn) << no_proxy << ": " << conn.error().message();
    ExpectRoundTrip(**conn, no_proxy);
  }
  // Across all three connections the proxy must never have been asked for anything.
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(ProxyTest, RefusalsAreClearAndNeverShowThePassword) {
  NatsServer server;
  Tinyproxy guarded({.user = "link", .password = "right-horse"});
  Tinyproxy refusing({.refuse_all = true});
  const std::string target = "127.0.0.1:" + std::to_string(server.ws_port());
  const std::string at = "127.0.0.1:" + std::to_string(guarded.port());

  // Right credentials succeed first, so the failures below come from the credentials and not from
  // the proxy setup.
  auto ok = Connection::Connect({.url = server.WsUrl(), .env = Env({{"http_proxy", guarded.Url()}})});
  ASSERT_TRUE(ok) << ok.error().message();
  ExpectRoundTrip(**ok, "with credentials");

  struct Case {
    std::string proxy;
    std::string want;
  };
  // The cases are wrong credentials (401), no credentials (407), a proxy that refuses everything
  // (403, with the target named) and an unsupported socks5 scheme; no expected message contains
  // the password given in the URL.
  const Case cases[] = {
      {"http://link:wrong-battery@" + at,
       "nats: proxy " + at + " requires authentication and refused the one given (HTTP 401)"},
      {"http://" + at, "nats: proxy " + at + " requires authentication; give it in the proxy URL (HTTP 407)"},
      {refusing.Url(), "nats: proxy 127.0.0.1:" + std::to_string(refusing.port()) +
                           " refused the tunnel to " + target + ": HTTP 403"},
      {"socks5://link:wrong-battery@" + at,
       "nats: proxy " + at + ": the scheme \"socks5\" is not supported; use an http:// proxy"},
  };
  for (const Case& c : cases) {
    auto refused = Connection::Connect({.url = server.WsUrl(), .env = Env({{"http_proxy", c.proxy}})});
    ASSERT_FALSE(refused) << c.proxy;
    EXPECT_EQ(refused.error().message(), c.want);
  }
}

// A "proxy" that answers CONNECT and then speaks itself, before the TLS
// handshake: what it sends must never be read as the server's words.
TEST(ProxyTest, WordsOfTheProxyInsideATlsTunnelAreRefused) {
  // The listener binds loopback port 0 so the kernel picks a free port, which getsockname then
  // reads back.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads the CONNECT, answers 200 with an INFO line in the same send, before any TLS bytes, then
  // waits for the client and closes.
  std::jthread fake([listener] {
    const int client = ::accept(listener, nullptr, nullptr);
    char buf[1024];
    (void)::recv(client, buf, sizeof buf, 0);
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nINFO {\"max_payload\":1}\r\n";
    (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    (void)::recv(client, buf, sizeof buf, 0);
    ::close(client);
  });
  // The port is turned back from network byte order to build the proxy address shown in the error.
  const std::string proxy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The wss host is only ever named in the CONNECT request, since the https_proxy variable sends
  // the connection through the fake proxy.
  auto conn = Connection::Connect(
      {.url = "wss://nats.example:443", .env = Env({{"https_proxy", "http://" + proxy}})});
  ::close(listener);
  // The connection must fail and name the proxy as the source of the unexpected data.
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "nats: proxy " + proxy + " sent data of its own into the tunnel");
}

}  // namespace
}  // namespace nats

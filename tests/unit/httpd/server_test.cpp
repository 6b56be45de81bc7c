// The HTTP server against raw sockets: what it answers, what it refuses and
// when, what a slow or hostile sender can hold, and how it ends.
#include "httpd/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "support/http_client.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpConnection;
using testing_support::RawRequest;

// Echoes what it got: "<method> <target> <x-probe header> <body size>".
Response Echo(const Request& r) {
  // A later X-Probe header overwrites an earlier one. With no probe, the body has two spaces in a
  // row, as in "GET /a  0".
  std::string probe;
  for (const auto& [name, value] : r.headers) {
    if (name == "X-Probe") probe = value;
  }
  return Response{.status = 200,
                  .content_type = "text/plain",
                  .body = r.method + " " + r.target + " " + probe + " " + std::to_string(r.body.size()),
                  .headers = {{"X-Answer", "yes"}}};
}

// Port 0 lets the kernel pick a free loopback port, and Bound reports it. On failure the error is
// recorded and nullptr is returned. Default options carry the server's own limits, such as the 1
// MiB body limit used below.
std::unique_ptr<Server> Start(Options options = {}, Handler handler = Echo) {
  auto server = Server::Listen("127.0.0.1:0", options, std::move(handler));
  EXPECT_TRUE(server) << (server ? "" : server.error().message());
  return server ? std::move(*server) : nullptr;
}

// Host is always sent, as HTTP/1.1 requires; X-Probe is added only when a probe is given.
std::string Get(const std::string& target, const std::string& probe = "") {
  std::vector<std::pair<std::string, std::string>> headers{{"Host", "t"}};
  if (!probe.empty()) headers.emplace_back("X-Probe", probe);
  return RawRequest("GET", target, headers);
}

// Each reply echoes its own probe, which proves the answer belongs to that request and not to an
// earlier one on the same socket. Reply headers are looked up by their lower-case names.
TEST(HttpdServerTest, KeepAliveAnswersRequestsInTurnOnOneConnection) {
  auto server = Start();
  HttpConnection conn(server->Bound());
  ASSERT_TRUE(conn.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send(Get("/n/" + std::to_string(i), "p" + std::to_string(i))));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET /n/" + std::to_string(i) + " p" + std::to_string(i) + " 0");
    EXPECT_EQ(reply->headers["x-answer"], "yes");
    EXPECT_EQ(reply->headers["content-type"], "text/plain");
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(conn.Send(Get("/a") + RawRequest("POST", "/b", {{"Host", "t"}}, "12345")));
  auto a = conn.Read();
  auto b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /a  0");
  EXPECT_EQ(b->body, "POST /b  5");
}

// What the server sends for `request` on a new connection, up to its end.
std::string Exchange(const std::string& address, const std::string& request) {
  // The address is split at the last colon and parsed as IPv4 only; the port goes through stoi.
  const std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string out;
  // MSG_NOSIGNAL keeps a send to an already closed peer from raising SIGPIPE. The recv loop runs
  // until the server closes, so the request must ask for Connection: close, or this call blocks.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Content-Length is the size of the body Echo builds, 10 bytes for "HEAD /h  0". The output ending
// right after the blank line shows that no body bytes follow.
TEST(HttpdServerTest, HeadSendsTheLengthOfTheBodyButNotTheBody) {
  auto server = Start();
  const std::string out = Exchange(server->Bound(), RawRequest("HEAD", "/h", {{"Host", "t"}, {"Connection", "close"}}));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("Content-Length: " + std::to_string(std::string("HEAD /h  0").size()) + "\r\n"),
            std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

// Every refusal comes before the request reaches the handler and ends the
// connection; the server goes on serving others.
TEST(HttpdServerTest, RefusesWhatBreaksTheLimitsWithoutHoldingIt) {
  std::atomic<int> calls{0};
  // Small limits let each case cross one of them with little data.
  auto server = Start({.header_time = 10s, .header_limit = 4096, .body_limit = 1000}, [&](Request r) {
    ++calls;
    return Echo(r);
  });
  struct Case {
    std::string name;
    std::string bytes;  // all that is sent: the server must answer without more
    int status;
  };
  // A value of 5000 bytes alone pushes the header block past its 4096-byte limit.
  const std::string big_header = "X-Big: " + std::string(5000, 'a') + "\r\n";
  // The announced Content-Length is refused on the header alone. The chunk size 800 is hex for
  // 2048 bytes, which is over 1000, and no terminating chunk follows, so the refusal must come
  // from what has been read so far.
  const Case cases[] = {
      {"header over its limit", "GET / HTTP/1.1\r\nHost: t\r\n" + big_header + "\r\n", 431},
      {"announced body over the limit, nothing of it sent",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", 413},
      {"chunked body growing over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("800\r\n") +
           std::string(0x800, 'x') + "\r\n",
       413},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server->Bound());
    ASSERT_TRUE(conn.Send(c.bytes));
    auto reply = conn.Read(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers["connection"], "close");
    EXPECT_TRUE(conn.EndsWithin(5s));
  }
  EXPECT_EQ(calls, 0);
  // A body at the limit passes.
  HttpConnection conn(server->Bound());
  // Exactly 1000 bytes is admitted, so the body limit is inclusive.
  ASSERT_TRUE(conn.Send(RawRequest("POST", "/", {{"Host", "t"}}, std::string(1000, 'b'))));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /  1000");
}

// Sixteen 64 KiB chunks reach the 1 MiB limit, so reads start only after that, each waiting 50 ms.
// Being answered before all 160 chunks, 10 MiB, shows the refusal came mid-stream. The fresh
// connection at the end shows the server still serves.
TEST(HttpdServerTest, TenMegabyteBodyIsRefusedWhileItIsStillBeingSent) {
  auto server = Start();  // 1 MiB limit
  HttpConnection conn(server->Bound());
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";  // 64 KiB
  std::optional<testing_support::HttpReply> reply;
  int sent = 0;
  for (; sent < 160 && !reply; ++sent) {  // up to 10 MiB
    // A send may fail once the server has closed; the longer read below then collects the answer
    // that was already sent.
    if (!conn.Send(chunk)) break;
    if (sent >= 16) reply = conn.Read(50ms);
  }
  if (!reply) reply = conn.Read(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_LT(sent, 160);  // answered long before the whole body was there
  HttpConnection next(server->Bound());
  ASSERT_TRUE(next.Send(Get("/still")));
  auto still = next.Read();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

// Only the headers go out first, so the interim 100 has to arrive before any body byte. The 3-byte
// body then reaches the handler, and the final reply follows on the same connection.
TEST(HttpdServerTest, ContinueIsSentBeforeTheBodyIsRead) {
  auto server = Start();
  HttpConnection conn(server->Bound());
  ASSERT_TRUE(conn.Send("POST /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto go_on = conn.Read(5s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(conn.Send("abc"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /c  3");
}

// The header time counts from a request's first byte: a connection that
// sends part of a header is cut when it runs out, an idle one is not.
TEST(HttpdServerTest, HeaderTimeLimitsSlowHeadersButNotIdleConnections) {
  // The slow connection sends half a header and must be cut within 3 s. The idle one stays silent
  // for 600 ms, twice the limit, and is still served.
  auto server = Start({.header_time = 300ms});
  HttpConnection slow(server->Bound());
  HttpConnection idle(server->Bound());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(slow.EndsWithin(3s));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(idle.Send(Get("/late")));
  auto reply = idle.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /late  0");
}

// A handler that blocks holds its own connection only; Close ends its
// context, cuts every connection and waits for it.
TEST(HttpdServerTest, BlockingHandlersHoldOnlyTheirConnectionAndCloseEndsThem) {
  // The latch lets the test wait until both blocking handlers are running. Each handler waits on
  // its request context with a predicate that never holds, so only the context ending can release
  // it.
  std::latch blocked(2);
  std::atomic<int> ended{0};
  auto server = Start({}, [&](Request r) {
    if (r.target == "/block") {
      blocked.count_down();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      r.ctx.Wait(cv, lock, [] { return false; });
      ++ended;
    }
    return Echo(r);
  });
  HttpConnection first(server->Bound()), second(server->Bound()), other(server->Bound()),
      idle(server->Bound());
  ASSERT_TRUE(first.Send(Get("/block")));
  ASSERT_TRUE(second.Send(Get("/block")));
  blocked.wait();
  ASSERT_TRUE(other.Send(Get("/quick")));
  auto quick = other.Read(5s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "GET /quick  0");

  const auto start = std::chrono::steady_clock::now();
  // Close must return within 3 s. Since ended is 2 right after Close returns, both handlers were
  // released and finished first. A new connection then fails because the listener is gone.
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(ended, 2);
  for (HttpConnection* conn : {&first, &second, &other, &idle}) EXPECT_TRUE(conn->EndsWithin(2s));
  HttpConnection late(server->Bound());
  EXPECT_FALSE(late.Connected());
}

// Twenty keep-alive connections stay open after one request each. Serve runs on the test thread
// with a context that is cancelled after 100 ms, and it must return success within 3 s and end
// every idle connection.
TEST(HttpdServerTest, ServeReturnsWhenItsContextEndsWithIdleConnectionsOpen) {
  auto server = Start();
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(server->Bound()));
    ASSERT_TRUE(conns.back()->Send(Get("/")));
    ASSERT_TRUE(conns.back()->Read());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stopper([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->Serve(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (auto& conn : conns) EXPECT_TRUE(conn->EndsWithin(2s));
}

TEST(HttpdServerTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  // With a and b held open, c is accepted by the kernel and then closed by the server without an
  // answer. After a closes, the retry loop allows up to 50 tries of 200 ms, because the place may
  // not be freed at once.
  auto server = Start({.max_connections = 2});
  HttpConnection a(server->Bound()), b(server->Bound());
  for (HttpConnection* conn : {&a, &b}) {
    ASSERT_TRUE(conn->Send(Get("/")));
    ASSERT_TRUE(conn->Read());
  }
  HttpConnection c(server->Bound());
  ASSERT_TRUE(c.Connected());  // the kernel accepts; the server closes it
  c.Send(Get("/"));
  EXPECT_FALSE(c.Read(2s));
  a.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(a.EndsWithin(2s));
  // A place is free again.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    HttpConnection d(server->Bound());
    answered = d.Send(Get("/")) && d.Read(200ms).has_value();
  }
  EXPECT_TRUE(answered);
}

// Running out of descriptors stops accepting only for a while.
TEST(HttpdServerTest, AcceptingGoesOnAfterDescriptorsRanOut) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks a dynamic type by reading memory
  // through a pipe; with no descriptor left it reports faults that are not
  // there. The ThreadSanitizer build runs this test.
  GTEST_SKIP() << "runs in the ThreadSanitizer build";
#endif
  auto server = Start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open = 0;
  // Counts this process's open descriptors, checking exists() to skip entries that no longer
  // resolve.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) open += entry.exists() ? 1 : 0;
  rlimit tight = saved;
  // Eight spare descriptors are left above those open now. Client and server sockets share this
  // process, so a few of the up to 32 connections use them up.
  tight.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 32; ++i) {
    auto conn = std::make_unique<HttpConnection>(server->Bound());
    if (!conn->Connected()) break;
    conns.push_back(std::move(conn));
  }
  std::this_thread::sleep_for(300ms);  // the server meets the limit on accept
  conns.clear();
  // The old limit is restored only after the connections are dropped; the server must then accept
  // again on its own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  HttpConnection after(server->Bound());
  ASSERT_TRUE(after.Send(Get("/after")));
  auto reply = after.Read(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /after  0");
}

// The throwing handler is answered with 500 and a fixed body. The pipelined /fine after it is
// still answered on the same connection, so the exception does not end the connection.
TEST(HttpdServerTest, AHandlerThatThrowsIsAnswered500) {
  auto server = Start({}, [](Request r) -> Response {
    if (r.target == "/throw") throw std::runtime_error("boom");
    return Echo(r);
  });
  HttpConnection conn(server->Bound());
  ASSERT_TRUE(conn.Send(Get("/throw") + Get("/fine")));
  auto thrown = conn.Read();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body, "internal server error\n");
  auto fine = conn.Read();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST(HttpdServerTest, ListenAddresses) {
  struct Case {
    std::string address;
    bool loopback_only;
    std::string error;  // a part of it; empty: listens
  };
  const Case cases[] = {
      {"127.0.0.1:0", true, ""},
      {"127.0.0.2:0", true, ""},
      {"localhost:0", true, ""},
      {"0.0.0.0:0", true, "listen tcp 0.0.0.0:0: 0.0.0.0 is not a loopback address"},
      {":0", true, "listen tcp :0: 0.0.0.0 is not a loopback address"},
      {"[::]:0", true, "listen tcp [::]:0: :: is not a loopback address"},
      {"0.0.0.0:0", false, ""},
      {"127.0.0.1", false, "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:http-nonsense", false, "listen tcp 127.0.0.1:http-nonsense: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = Server::Listen(c.address, {.loopback_only = c.loopback_only}, Echo);
    if (c.error.empty()) {
      ASSERT_TRUE(server) << server.error().message();
      const std::string bound = (*server)->Bound();
      // A bound address in brackets is IPv6, for example when localhost binds ::1.
      if (bound.starts_with("[")) continue;  // the raw client speaks IPv4 only
      HttpConnection conn(bound.starts_with("0.0.0.0") ? "127.0.0.1" + bound.substr(7) : bound);
      ASSERT_TRUE(conn.Send(Get("/x")));
      EXPECT_TRUE(conn.Read());
    } else {
      ASSERT_FALSE(server);
      EXPECT_NE(server.error().message().find(c.error), std::string::npos) << server.error().message();
    }
  }
}

TEST(HttpdServerTest, AnAddressInUseIsTheListenersError) {
  auto first = Start();
  auto second = Server::Listen(first->Bound(), {}, Echo);
  ASSERT_FALSE(second);
  // Binding a port that an open server already holds fails with the system's message after the
  // listen prefix.
  EXPECT_EQ(second.error().message(), "listen tcp " + first->Bound() + ": Address already in use");
}

}  // namespace
}  // namespace httpd

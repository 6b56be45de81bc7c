/*
 * Tests Connection against a real server over plain, WebSocket and TLS transports, and against
 * FakeServer, a scripted loopback server used for broken or silent peers. Tests cover publish and
 * subscribe in sync, handler, queue-group and direct forms, batched writes from several threads,
 * and subject checks. They also cover refusals that end one operation but keep the connection,
 * payload limits, reconnection with resubscription and held publishes, token renewal, connect
 * timeouts, TLS trust and draining. Within gives a context with a deadline, MustConnect fails the
 * test on a connect error, and Texts lets a test wait for callback output.
 */
#include "nats/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "nats/wake.h"
#include "nats/ws_frame.h"
#include "support/log_capture.h"
#include "support/nats_server.h"

namespace nats {
namespace {

using namespace std::chrono_literals;
using testing_support::NatsServer;

// The cancel function is handed back to the caller, who holds it for as long as the context is
// used.
base::Context Within(base::Duration d, base::Canceler& keep) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  keep = std::move(cancel);
  return ctx;
}

// Returns null after recording the failure, so callers still assert on the pointer.
std::unique_ptr<Connection> MustConnect(Options options) {
  auto conn = Connection::Connect(std::move(options));
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// Texts gathered by a thread-safe callback, for the test to wait on.
class Texts {
 public:
  // notify_all wakes any waiter in AtLeast so it rechecks the count.
  void Add(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    cv_.notify_all();
  }
  // Once there are at least `n`, or after 5 s.
  std::vector<std::string> AtLeast(std::size_t n) {
    std::unique_lock lock(mu_);
    // Returns what is there whether or not n was reached; a shortfall shows up in the caller's
    // comparison.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};


TEST(ConnectionTest, PublishAndSubscribeOverEachTransport) {
  NatsServer server;
  // The third URL shows that a WebSocket URL with a path also connects.
  for (const std::string& url : {server.NatsUrl(), server.WsUrl(), server.WsUrl() + "/any/path"}) {
    auto conn = MustConnect({.url = url, .name = "test"});
    ASSERT_TRUE(conn) << url;
    auto sub = conn->SubscribeSync("t.>");
    ASSERT_TRUE(sub);
    std::atomic<int> queued{0};
    // Two members of group "workers" listen on t.q. The server gives each t.q message to only one
    // of them, while the plain t.> subscriber sees all ten.
    auto q1 = conn->Subscribe("t.q", "workers", [&](Msg) { ++queued; });
    auto q2 = conn->Subscribe("t.q", "workers", [&](Msg) { ++queued; });
    ASSERT_TRUE(q1 && q2);
    const std::string big(300000, 'b');  // spans many reads and WebSocket frames
    ASSERT_TRUE(conn->Publish("t.one", "hello", "reply.here"));
    ASSERT_TRUE(conn->Publish("t.big", big));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(conn->Publish("t.q", "job"));
    // Flush waits for the server's answer, so the sync subscription then reads in publish order:
    // t.one, t.big, then ten t.q.
    ASSERT_TRUE(conn->Flush(5s));
    base::Canceler cancel;
    auto ctx = Within(5s, cancel);
    auto first = (*sub)->NextMsg(ctx);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->subject, "t.one");
    EXPECT_EQ(first->reply, "reply.here");
    EXPECT_EQ(first->data, "hello");
    auto second = (*sub)->NextMsg(ctx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, big);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*sub)->NextMsg(ctx)) << "t.q seen by the plain subscriber";
    while (queued < 10 && !ctx.Done()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queued, 10) << "each queued message reaches one group member";
  }
}

// Batches larger than the socket takes at once are sent partly by the caller
// and finished by the writer; batches of several threads must not mix.
TEST(ConnectionTest, WriteBatchesArriveWholeAndInOrder) {
  NatsServer server;
  for (const std::string& url : {server.NatsUrl(), server.WsUrl()}) {
    auto sender = MustConnect({.url = url});
    auto receiver = MustConnect({.url = server.NatsUrl()});
    ASSERT_TRUE(sender && receiver) << url;
    auto sub = receiver->SubscribeSync("batch.>");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(receiver->Flush(5s));
    // Six near-limit messages make a batch larger than a loopback socket buffer.
    constexpr int kThreads = 3, kBatches = 2, kPerBatch = 6;
    // Each payload is filled with the thread's letter and ends with its index n, so the order from
    // each thread can be checked.
    auto payload = [](int thread, int n) { return std::string(900 * 1024, static_cast<char>('a' + thread)) + std::to_string(n); };
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int b = 0; b < kBatches; ++b) {
          // The batch lives for one iteration of b and covers its six publishes, which must reach
          // the receiver without another thread's messages in between.
          const WriteBatch batch = sender->BatchWrites();
          for (int i = 0; i < kPerBatch; ++i) {
            EXPECT_TRUE(sender->Publish("batch." + std::to_string(t), payload(t, b * kPerBatch + i)));
          }
        }
      });
    }
    // Clearing the vector joins every thread, so all publishes have returned.
    threads.clear();
    base::Canceler cancel;
    auto ctx = Within(20s, cancel);
    std::vector<int> next(kThreads, 0);
    for (int k = 0; k < kThreads * kBatches * kPerBatch; ++k) {
      auto msg = (*sub)->NextMsg(ctx);
      ASSERT_TRUE(msg) << url << ": message " << k << ": " << msg.error().message();
      // The subject ends in the thread's digit, and next[t] expects indices 0 to 11 in order from
      // each thread.
      const int t = msg->subject.back() - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << msg->subject;
      EXPECT_EQ(msg->data, payload(t, next[t]++)) << url << " from thread " << t;
    }
  }
}

TEST(ConnectionTest, RejectsSubjectsThatWouldBreakTheProtocol) {
  NatsServer server;
  auto conn = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(conn);
  // An empty subject, a space, a CR LF that would inject a second command, and a tab are all
  // rejected.
  for (const char* subject : {"", "a b", "a\r\nPUB x 1", "a\tb"}) {
    EXPECT_FALSE(conn->Publish(subject, "x")) << subject;
    EXPECT_FALSE(conn->SubscribeSync(subject)) << subject;
  }
  // Reply subjects and queue group names are checked the same way.
  EXPECT_FALSE(conn->Publish("ok", "x", "bad reply"));
  EXPECT_FALSE(conn->Subscribe("ok", "bad group", [](Msg) {}));
}

TEST(ConnectionTest, SlowHandlerStallsNeitherFlushNorOtherSubscriptions) {
  NatsServer server;
  auto conn = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(conn);
  std::latch release(1);
  // This handler blocks until released. Its message must not hold up delivery on "other" or the
  // Flush.
  auto slow = conn->Subscribe("slow", "", [&](Msg) { release.wait(); });
  auto other = conn->SubscribeSync("other");
  ASSERT_TRUE(slow && other);
  ASSERT_TRUE(conn->Publish("slow", "1"));
  ASSERT_TRUE(conn->Publish("other", "2"));
  EXPECT_TRUE(conn->Flush(5s));
  base::Canceler cancel;
  EXPECT_TRUE((*other)->NextMsg(Within(5s, cancel)));
  // Releasing the latch lets the blocked handler return.
  release.count_down();
}

// After ending its own subscription the handler is called for no other
// message. What the handler touches is its own: its thread outlives the
// call, and the test knows that thread is done once it has let go of it.
TEST(ConnectionTest, HandlerMayEndItsOwnSubscription) {
  NatsServer server;
  auto conn = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(conn);
  // After the reset below, only the handler's capture holds Owned. Its destructor fulfils the
  // promise with the call count, so a ready future shows the handler and its captures have been
  // released.
  struct Owned {
    std::mutex mu;
    std::unique_ptr<Subscription> sub;
    int calls = 0;
    std::promise<int> calls_when_released;
    ~Owned() { calls_when_released.set_value(calls); }
  };
  auto owned = std::make_shared<Owned>();
  auto released = owned->calls_when_released.get_future();
  auto made = conn->Subscribe("once", "", [owned](Msg) {
    std::lock_guard lock(owned->mu);
    ++owned->calls;
    // Resetting the subscription from inside its own handler ends it.
    owned->sub.reset();
  });
  ASSERT_TRUE(made);
  {
    std::lock_guard lock(owned->mu);
    // The subscription is stored under mu, the same lock the handler takes.
    owned->sub = std::move(*made);
  }
  owned.reset();  // the handler holds the last reference
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->Publish("once", "x"));
  ASSERT_EQ(released.wait_for(5s), std::future_status::ready) << "the handler's thread has ended";
  // Three messages were published, but the handler ran only once.
  EXPECT_EQ(released.get(), 1);
}

// The server refuses a subscription or a publish and keeps the connection;
// so does the client: each refused operation ends with the server's text,
// the refusal is logged once, and everything else goes on.
TEST(ConnectionTest, RefusalsEndTheOperationNotTheConnection) {
  // The server denies both publishing and subscribing on refused.>.
  NatsServer server({.config = testing_support::DenyConfig("refused.>", "refused.>")});
  testing_support::LogCapture log;
  Texts refused_publishes;
  auto conn = MustConnect({.url = server.NatsUrl(),
                           .publish_refused = [&](std::string_view subject, const base::Error& why) {
                             refused_publishes.Add(std::string(subject) + " | " + why.message());
                           }});
  ASSERT_TRUE(conn);
  auto allowed = conn->SubscribeSync("allowed");
  auto sync = conn->SubscribeSync("refused.sync");
  auto queue = conn->Subscribe("refused.queue", "workers", [](Msg) {});
  Texts direct_events;
  auto direct = conn->SubscribeDirect("refused.direct", "", [&](base::Result<Msg> event) {
    direct_events.Add(event ? "message" : event.error().message());
  });
  ASSERT_TRUE(allowed && sync && queue && direct);
  ASSERT_TRUE(conn->Publish("refused.publish", "x"));
  // The client accepts this subject locally, but the server rejects it, which is logged once as
  // Invalid Subject.
  auto invalid = conn->SubscribeSync("invalid..subject");
  ASSERT_TRUE(invalid);

  base::Canceler cancel;
  auto ctx = Within(5s, cancel);
  auto sync_end = (*sync)->NextMsg(ctx);
  ASSERT_FALSE(sync_end);
  EXPECT_EQ(sync_end.error().message(), R"(nats: Permissions Violation for Subscription to "refused.sync")");
  // A handler subscription has no NextMsg; AwaitRefusal returns its refusal error instead.
  auto queue_end = (*queue)->AwaitRefusal(ctx);
  ASSERT_FALSE(queue_end);
  EXPECT_EQ(queue_end.error().message(),
            R"(nats: Permissions Violation for Subscription to "refused.queue" using queue "workers")");
  EXPECT_EQ(direct_events.AtLeast(1),
            std::vector<std::string>{R"(nats: Permissions Violation for Subscription to "refused.direct")"});
  EXPECT_EQ(refused_publishes.AtLeast(1),
            std::vector<std::string>{R"(refused.publish | nats: Permissions Violation for Publish to "refused.publish")"});

  ASSERT_TRUE(conn->Publish("allowed", "still connected"));
  auto msg = (*allowed)->NextMsg(ctx);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "still connected");
  ASSERT_TRUE(conn->Flush(5s));  // the invalid subject's error has come before the PONG
  EXPECT_TRUE(conn->IsConnected());
  // Five refusals: three refused subscriptions, the refused publish and the invalid subject.
  EXPECT_EQ(log.CountContaining("refused an operation, connection kept"), 5u);
  EXPECT_EQ(log.CountContaining("Invalid Subject"), 1u);
  EXPECT_EQ(log.CountContaining("lost"), 0u) << "the connection was never dropped";
}

TEST(ConnectionTest, PayloadOverTheServerLimitFailsAtOnce) {
  NatsServer server({.config = "max_payload: 1024"});
  auto conn = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(conn);
  // A payload of exactly the limit passes. One byte more fails at once with kMaxPayloadExceeded,
  // and the connection still flushes afterwards.
  EXPECT_TRUE(conn->Publish("s", std::string(1024, 'x')));
  auto big = conn->Publish("s", std::string(1025, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kMaxPayloadExceeded));
  EXPECT_EQ(big.error().message(), "nats: payload of 1025 bytes exceeds the server's maximum of 1024 bytes");
  EXPECT_TRUE(conn->Flush(5s));
}

TEST(ConnectionTest, DirectSubscriptionGetsItsMessagesInOrderThenOneEnd) {
  NatsServer server;
  auto conn = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(conn);
  Texts events;
  auto sub = conn->SubscribeDirect("direct.*", "", [&](base::Result<Msg> event) {
    events.Add(event ? event->subject + "=" + event->data : "end: " + event.error().message());
  });
  ASSERT_TRUE(sub);
  for (const char* n : {"0", "1", "2"}) ASSERT_TRUE(conn->Publish(std::string("direct.") + n, n));
  EXPECT_EQ(events.AtLeast(3).size(), 3u);
  // After Close and dropping the subscription, the handler has had its three messages and then
  // exactly one end event.
  conn->Close();
  sub->reset();
  EXPECT_EQ(events.AtLeast(4), (std::vector<std::string>{"direct.0=0", "direct.1=1", "direct.2=2",
                                                          "end: nats: connection closed"}));
}

// A thread waiting in AwaitReading reads the socket itself, so a direct
// handler runs on it, and a big message that spans many reads and frames
// arrives whole; a second waiter is woken as a reply router wakes it.
TEST(ConnectionTest, WaitingThreadsReadPlainSocketsThemselves) {
  NatsServer server;
  for (const std::string& url : {server.NatsUrl(), server.WsUrl()}) {
    auto conn = MustConnect({.url = url});
    auto sender = MustConnect({.url = server.NatsUrl()});
    ASSERT_TRUE(conn && sender) << url;
    const std::string big(300000, 'b');
    const std::vector<std::string> subjects = {"w.big", "w.small"};
    // There is one Wake per waiter. The handler notifies both, so each waiter rechecks whether its
    // own subject has arrived.
    const std::vector<std::shared_ptr<Wake>> wakes = {std::make_shared<Wake>(), std::make_shared<Wake>()};
    std::mutex mu;
    std::map<std::string, std::thread::id> handled_on;  // by subject
    std::map<std::string, std::string> data;
    auto sub = conn->SubscribeDirect("w.*", "", [&](base::Result<Msg> msg) {
      if (!msg) return;
      {
        std::lock_guard lock(mu);
        handled_on[msg->subject] = std::this_thread::get_id();
        data[msg->subject] = msg->data;
      }
      for (const auto& wake : wakes) wake->Notify();
    });
    ASSERT_TRUE(sub);
    ASSERT_TRUE(conn->Flush(5s));
    std::vector<std::thread::id> waiter_ids(2);
    std::vector<std::jthread> waiters;
    for (std::size_t i = 0; i < 2; ++i) {
      waiters.emplace_back([&, i] {
        waiter_ids[i] = std::this_thread::get_id();
        base::Canceler cancel;
        // Each waiter returns once its subject has been handled, or after 10 s.
        conn->AwaitReading(Within(10s, cancel), *wakes[i], [&] {
          std::lock_guard lock(mu);
          return handled_on.contains(subjects[i]);
        });
      });
    }
    // Both are waiting, one of them reading, before anything is sent.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sender->Publish("w.big", big));
    ASSERT_TRUE(sender->Publish("w.small", "s"));
    // Joining the waiters means both subjects have been handled or both deadlines have passed.
    waiters.clear();
    std::lock_guard lock(mu);
    ASSERT_TRUE(handled_on.contains("w.big") && handled_on.contains("w.small")) << url;
    EXPECT_EQ(data["w.big"], big) << url;
    EXPECT_EQ(data["w.small"], "s") << url;
    // The first message comes while both wait; the second may come after the
    // reader has left, and then the I/O thread may read it.
    EXPECT_TRUE(handled_on["w.big"] == waiter_ids[0] || handled_on["w.big"] == waiter_ids[1])
        << url << ": read by a waiting thread";
  }
}

TEST(ConnectionTest, ReconnectsResubscribesAndSendsWhatWasHeld) {
  NatsServer server;
  auto conn = MustConnect({.url = server.WsUrl(), .reconnect_wait = 100ms});
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("held");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(conn->Flush(5s));
  // Stopping the server drops the link, and the loop waits until the client has noticed.
  server.Stop();
  while (conn->IsConnected()) std::this_thread::sleep_for(10ms);
  // A publish made while down is accepted and held, but Flush cannot succeed without a server to
  // answer.
  ASSERT_TRUE(conn->Publish("held", "while down"));
  EXPECT_FALSE(conn->Flush(1s)) << "no flush without a server";
  server.Start();
  base::Canceler cancel;
  // After the restart the client subscribes again and sends the held message, which reaches its
  // own subscription.
  auto msg = (*sub)->NextMsg(Within(10s, cancel));
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "while down");
}

// The server ends a limited subscription by itself after its last message,
// and a reconnection subscribes again for the messages still due only.
TEST(ConnectionTest, LimitedSubscriptionEndsOnTheServerAlsoAcrossAReconnection) {
  NatsServer server;
  auto conn = MustConnect({.url = server.NatsUrl(), .name = "limited", .reconnect_wait = 100ms});
  ASSERT_TRUE(conn);
  // A limit of 3 is given to the server. One message is used before the restart, so 2 remain after
  // it.
  auto sub = conn->SubscribeSync("lim", 3);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(conn->Publish("lim", "1"));
  base::Canceler cancel;
  auto first = (*sub)->NextMsg(Within(5s, cancel));
  ASSERT_TRUE(first) << first.error().message();

  server.Stop();
  while (conn->IsConnected()) std::this_thread::sleep_for(10ms);
  server.Start();
  const std::vector<std::string> subscribed = {"lim"};
  // Waits until the server shows the client named "limited" subscribed to lim again.
  ASSERT_EQ(server.SubjectsSettleAt("limited", subscribed), subscribed);
  auto publisher = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(publisher);
  for (const char* data : {"2", "3"}) ASSERT_TRUE(publisher->Publish("lim", data));

  std::vector<std::string> got;
  while (true) {
    auto msg = (*sub)->NextMsg(Within(5s, cancel));
    // After the last message the subscription ends with kConnectionClosed, which stops the loop.
    if (!msg) {
      EXPECT_TRUE(msg.error().Is(kConnectionClosed)) << msg.error().message();
      break;
    }
    got.push_back(msg->data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2", "3"}));
  const std::vector<std::string> none;
  EXPECT_EQ(server.SubjectsSettleAt("limited", none), none) << "ended by the server, not by an UNSUB";
}

TEST(ConnectionTest, HeldDataIsBounded) {
  NatsServer server;
  // With a 1 MiB hold limit and 100 KiB chunks, ten fit: 10 × 102400 = 1024000 ≤ 1048576. An
  // eleventh would make 1126400, so it is refused.
  auto conn = MustConnect({.url = server.NatsUrl(), .reconnect_wait = 10s, .reconnect_buffer = 1024 * 1024});
  ASSERT_TRUE(conn);
  server.Stop();
  while (conn->IsConnected()) std::this_thread::sleep_for(10ms);
  const std::string chunk(100 * 1024, 'x');
  int accepted = 0;
  while (conn->Publish("s", chunk) && accepted < 100) ++accepted;
  EXPECT_EQ(accepted, 10);
}

TEST(ConnectionTest, TokenHandlerIsAskedAgainUntilTheServerAccepts) {
  NatsServer server({.token = "s3cret-token"});
  {
    auto refused = Connection::Connect({.url = server.NatsUrl(), .token = "wrong-token"});
    ASSERT_FALSE(refused);
    // The error mentions authorization but never echoes the token. Matching from the second letter
    // accepts either capitalisation.
    EXPECT_NE(refused.error().message().find("uthorization"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(refused.error().message().find("wrong-token"), std::string::npos);
  }
  std::atomic<int> asked{0};
  // The handler gives a wrong token twice. With retry_on_failed_connect the first failure does not
  // end Connect, and each attempt asks again until the third gets the right token.
  auto conn = MustConnect({.url = server.WsUrl(),
                           .token_handler = [&] { return ++asked < 3 ? "expired" : "s3cret-token"; },
                           .reconnect_wait = 50ms,
                           .retry_on_failed_connect = true});
  ASSERT_TRUE(conn);
  for (int i = 0; i < 200 && !conn->IsConnected(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(conn->IsConnected());
  EXPECT_GE(asked, 3);
}

TEST(ConnectionTest, FirstFailureIsReturnedUnlessRetried) {
  const int port = testing_support::FreePort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  // Without retry, a port with nothing listening fails Connect at once.
  EXPECT_FALSE(Connection::Connect({.url = url}));
  auto conn = MustConnect({.url = url, .reconnect_wait = 50ms, .retry_on_failed_connect = true});
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("late");
  ASSERT_TRUE(sub);
  // Subscribing and publishing work before any connection is made; both are held until the
  // connection comes up.
  ASSERT_TRUE(conn->Publish("late", "sent once up"));
  EXPECT_FALSE(conn->IsConnected());
  // A server appears on that port later.
  testing_support::TempDir dir;
  dir.Write("s.conf", "listen: 127.0.0.1:" + std::to_string(port) + "\n");
  // Once the child server listens on that port, the client connects, subscribes and delivers the
  // held message.
  testing_support::Child server({testing_support::NatsServerProgram(), "-c", dir.File("s.conf")});
  base::Canceler cancel;
  auto msg = (*sub)->NextMsg(Within(10s, cancel));
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "sent once up");
}

TEST(ConnectionTest, SilentServerTimesOut) {
  // A listening socket that never answers: the TCP connection is made, the
  // server's greeting never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 8);
  const std::string url = "nats://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The socket never accepts, so the client waits for INFO and the 200 ms timeout ends Connect.
  auto conn = Connection::Connect({.url = url, .connect_timeout = 200ms});
  ::close(fd);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "nats: connection timed out");
}

TEST(ConnectionTest, UnsupportedUrlsFail) {
  // An unsupported scheme, a URL without host and port, and text that is not a URL at all.
  for (const char* url : {"http://127.0.0.1:1", "nats://", "not a url"}) {
    EXPECT_FALSE(Connection::Connect({.url = url})) << url;
  }
}

// One unmasked binary frame, as a server sends it.
std::string ServerFrame(std::string_view payload, std::uint8_t first_byte = 0x82) {
  // 0x82 is a final binary frame. The second byte has no mask bit. Lengths under 126 fit in that
  // byte, and longer ones use 126 followed by a 16-bit big-endian length, so this helper covers
  // payloads up to 65535 bytes.
  std::string frame(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  return frame.append(payload);
}

// A scripted server on a loopback port: it greets each client (after a
// WebSocket upgrade when `websocket`), answers the handshake, then sends
// `script` as it stands and closes (or goes quiet when `hang`).
class FakeServer {
 public:
  // Binds an ephemeral loopback port and serves on a background thread. The destructor requests
  // stop and shuts the socket down so a blocked accept returns, and the jthread member then joins.
  FakeServer(std::string script, bool hang, bool websocket = false)
      : script_(std::move(script)), hang_(hang), websocket_(websocket) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // The scheme follows websocket, so the client picks the matching framing.
  std::string Url() const { return (websocket_ ? "ws://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(port_); }
  // Counts accepted connections; tests read it to tell how often the client reconnected.
  int accepted() const { return accepted_; }

 private:
  // Reads until `marker` has arrived; false when the client went away first.
  static bool ReadUntil(int c, std::string& got, std::string_view marker) {
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Answers the upgrade request; the client's frames are then only counted
  // on, never decoded: its first frame carries CONNECT and PING.
  bool Upgrade(int c) {
    std::string request;
    if (!ReadUntil(c, request, "\r\n\r\n")) return false;
    const std::string field = "Sec-WebSocket-Key: ";
    // The key runs to the end of its line. WsAcceptFor derives the accept value from it, and the
    // client checks that value.
    const std::size_t at = request.find(field) + field.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + WsAcceptFor(key) + "\r\n\r\n";
    return ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
  }

  // Wraps server text in one frame for WebSocket clients and sends it raw otherwise.
  std::string Framed(std::string_view bytes) const {
    return websocket_ ? ServerFrame(bytes) : std::string(bytes);
  }

  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      // Each connection is served to its end before the next accept, so only one client is handled
      // at a time.
      if (!websocket_ || Upgrade(c)) Greet(c, stop);
      ::close(c);
    }
  }

  // After the handshake the script waits for the client's next bytes (a SUB,
  // or a PING when it pings often), so a subscription made right after
  // connecting is in place when the script arrives.
  void Greet(int c, std::stop_token stop) {
    // INFO advertises a max_payload of 1048576 bytes; the oversized-payload case asks for far more
    // than that.
    const std::string info = Framed("INFO {\"server_id\":\"fake\",\"max_payload\":1048576}\r\n");
    ::send(c, info.data(), info.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    if (websocket_) {
      if (::recv(c, buf, sizeof buf, 0) <= 0) return;  // the frame with CONNECT and PING
    } else if (!ReadUntil(c, got, "PING\r\n")) {
      return;
    }
    const std::string pong = Framed("PONG\r\n");
    ::send(c, pong.data(), pong.size(), MSG_NOSIGNAL);
    // Waits for the client's next bytes before sending the script.
    if (::recv(c, buf, sizeof buf, 0) <= 0) return;
    ::send(c, script_.data(), script_.size(), MSG_NOSIGNAL);
    if (hang_) {
      // With hang, the connection stays open, reading and discarding until the client leaves or a
      // stop is requested. Without it, Serve closes the socket at once.
      while (::recv(c, buf, sizeof buf, 0) > 0 && !stop.stop_requested()) {
      }
    }
  }

  std::string script_;
  bool hang_;
  bool websocket_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// The scripted server speaks well-formed WebSocket: what it frames arrives.
TEST(ConnectionTest, ScriptedWebSocketServerDeliversMessages) {
  // The MSG is split across two frames, so the client must join frame payloads into one stream.
  FakeServer fake(ServerFrame("MSG a 1 5\r\nhel") + ServerFrame("lo\r\n"), true, true);
  auto conn = MustConnect({.url = fake.Url()});
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("a");
  ASSERT_TRUE(sub);
  base::Canceler cancel;
  auto msg = (*sub)->NextMsg(Within(5s, cancel));
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "hello");
  // One accepted connection shows the client never had to reconnect.
  EXPECT_EQ(fake.accepted(), 1);
}

TEST(ConnectionTest, BadServersMakeTheClientReconnect) {
  struct Case {
    std::string name;
    std::string script;
    bool hang;
    bool websocket = false;
  };
  // Each script breaks the session a different way. Plain cases are unknown text, a server error,
  // a cut-off message, a line or payload too large, and silence. WebSocket cases add a cut frame,
  // a close frame, reserved bits set and garbage inside valid frames.
  const std::vector<Case> cases = {
      {"garbage", "HELLO THERE\r\n", true},
      {"server error", "-ERR 'Unknown Protocol Operation'\r\n", true},
      {"closes mid-message", "MSG a 1 100\r\nabc", false},
      {"oversized line", std::string(100000, 'A'), true},
      {"oversized payload", "MSG a 1 99999999\r\n", true},
      {"never answers pings", "", true},
      {"ws: closes mid-frame", ServerFrame(std::string(300, 'x')).substr(0, 40), false, true},
      {"ws: closes mid-message", ServerFrame("MSG a 1 100\r\nabc"), false, true},
      {"ws: close frame", ServerFrame("", 0x88), true, true},
      {"ws: reserved bits", ServerFrame("PING\r\n", 0xC2), true, true},
      {"ws: garbage in frames", ServerFrame("HELLO THERE\r\n"), true, true},
      {"ws: never answers pings", "", true, true},
  };
  // Each also with a thread waiting in AwaitReading, which then reads what
  // the server sends itself. Either way the session ends for what was read,
  // at once, not when pings go unanswered.
  for (const bool waiting : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name + (waiting ? ", read by a waiting thread" : "");
      testing_support::LogCapture log;
      FakeServer fake(c.script, c.hang, c.websocket);
      // A short reconnect wait and ping interval keep three sessions within the polling window.
      auto conn = MustConnect({.url = fake.Url(),
                               .reconnect_wait = 20ms,
                               .retry_on_failed_connect = true,
                               .ping_interval = 50ms});
      ASSERT_TRUE(conn) << name;
      std::atomic<bool> done{false};
      const auto wake = std::make_shared<Wake>();
      std::jthread waiter;
      if (waiting) {
        waiter = std::jthread([&] {
          base::Canceler cancel;
          conn->AwaitReading(Within(10s, cancel), *wake, [&] { return done.load(); });
        });
        std::this_thread::sleep_for(50ms);
      }
      // The script follows the client's next bytes.
      auto sub = conn->SubscribeSync("a");
      ASSERT_TRUE(sub) << name;
      // Three accepts mean the client reconnected at least twice after bad sessions; this polls
      // for up to 5 s.
      for (int i = 0; i < 250 && fake.accepted() < 3; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_GE(fake.accepted(), 3) << name;
      // Only silent servers may be dropped as stale; all others must be dropped for what they
      // sent.
      if (!c.name.ends_with("never answers pings")) {
        EXPECT_EQ(log.CountContaining("stale connection"), 0u) << name;
      }
      // done and the Wake release the waiter, whose jthread is destroyed, and so joined, before
      // conn at the end of the iteration.
      done = true;
      wake->Notify();
    }
  }
}

TEST(ConnectionTest, WssChecksTheCertificateAgainstTheTrustStore) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeTestCert(dir);
  NatsServer server({.ws_cert_file = cert.cert_file, .ws_key_file = cert.key_file});
  const std::string url = server.WsUrl();
  ASSERT_EQ(url.rfind("wss://", 0), 0u);
  // With the test certificate not trusted, the TLS handshake fails.
  auto untrusted = Connection::Connect({.url = url});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("TLS handshake"), std::string::npos)
      << untrusted.error().message();

  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  // SSL_CERT_FILE, set around this Connect, makes the test certificate trusted.
  auto conn = MustConnect({.url = url});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("secure");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(conn->Publish("secure", "yes"));
  base::Canceler cancel;
  auto msg = (*sub)->NextMsg(Within(5s, cancel));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, "yes");
}

TEST(ConnectionTest, PlainUrlUpgradesToTlsWhenTheServerRequiresIt) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeTestCert(dir);
  NatsServer server({.ws_cert_file = cert.cert_file, .ws_key_file = cert.key_file, .client_tls = true});
  // Same port with the tls scheme. A plain nats URL to this server must also end up on TLS,
  // because the server requires it.
  const std::string tls_url = "tls://127.0.0.1:" + std::to_string(server.port());
  EXPECT_FALSE(Connection::Connect({.url = server.NatsUrl()})) << "untrusted certificate";
  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  for (const std::string& url : {server.NatsUrl(), tls_url}) {
    auto conn = MustConnect({.url = url});
    ASSERT_TRUE(conn) << url;
    auto sub = conn->SubscribeSync("t");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(conn->Publish("t", "over tls"));
    base::Canceler cancel;
    auto msg = (*sub)->NextMsg(Within(5s, cancel));
    ASSERT_TRUE(msg) << url;
    EXPECT_EQ(msg->data, "over tls");
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(ConnectionTest, DrainLetsQueuedMessagesBeHandled) {
  NatsServer server;
  auto conn = MustConnect({.url = server.NatsUrl()});
  ASSERT_TRUE(conn);
  std::atomic<int> handled{0};
  auto sub = conn->Subscribe("d", "", [&](Msg) {
    std::this_thread::sleep_for(5ms);
    ++handled;
  });
  ASSERT_TRUE(sub);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn->Publish("d", "x"));
  ASSERT_TRUE(conn->Flush(5s));
  // Drain lets the twenty queued messages be handled before the connection closes, within 10 s.
  EXPECT_TRUE(conn->Drain(10s));
  EXPECT_EQ(handled, 20);
  // After Drain the connection is closed, so publishing fails.
  EXPECT_FALSE(conn->Publish("d", "after")) << "closed after drain";
}

}  // namespace
}  // namespace nats

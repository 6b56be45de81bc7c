/*
 * Tests the line-based JSON-RPC channel Conn, first against a peer the test plays over two pipes
 * and then against real Python plugin processes. PipePeer owns the test's pipe ends and reads what
 * the Conn writes, one line at a time. CallAsync runs a blocking Call on its own thread so the
 * test can answer it. The tests cover id numbering and reply matching, and plugin requests served
 * through a Handler with a cap on how many run at once. They also cover how reading passes between
 * waiting callers, deadlines, closing, end of output, the frame limit, and calls begun with Start
 * whose outcome goes to a Done callback.
 */
#include "plugin/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>

#include "base/text.h"
#include "unit/plugin/runtime_util.h"

namespace plugin {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::Eventually;
using testing::OpenFds;

// Closes the channel's own ends of two pipes when the Conn lets go of them.
struct FdPair {
  // This is the read end of the pipe the test writes to.
  int in;
  // This is the write end of the pipe the test reads from.
  int out;
  // Runs when the last owner lets go. That owner is the shared_ptr handed to Conn::New along with
  // these two fds.
  ~FdPair() {
    ::close(in);
    ::close(out);
  }
};

// The other end of a Conn, played by the test over two pipes.
class PipePeer {
 public:
  // max_frame and writer_gone go straight to Conn::New. writer_gone lets a test report the plugin
  // gone without closing the pipe.
  explicit PipePeer(Handler handler = nullptr, std::size_t max_frame = Conn::kMaxFrame,
                    std::stop_token writer_gone = {}) {
    int to_conn[2];
    int from_conn[2];
    EXPECT_EQ(::pipe2(to_conn, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_conn, O_CLOEXEC), 0);
    write_ = to_conn[1];
    read_ = from_conn[0];
    // The same object supplies the two fds and is handed to Conn::New as their owner. The local
    // shared_ptr ends with the constructor.
    auto ends = std::shared_ptr<FdPair>(new FdPair{to_conn[0], from_conn[1]});
    conn =
        Conn::New(ends->in, ends->out, ends, std::move(handler), std::move(writer_gone), max_frame);
  }
  ~PipePeer() {
    conn.reset();
    CloseWrite();
    ::close(read_);
  }

  void Send(const std::string& line) {
    ASSERT_EQ(::write(write_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseWrite() {
    // std::exchange sets write_ to -1, so a second call, as from the destructor, closes nothing.
    if (write_ >= 0) ::close(std::exchange(write_, -1));
  }
  // The next line the Conn wrote, without its line feed; "" when nothing
  // comes for `limit_ms`.
  std::string ReadLine(int limit_ms = 5000) {
    // A complete buffered line is returned before anything more is read, so several lines from one
    // read come back one per call.
    for (;;) {
      if (const auto lf = buffered_.find('\n'); lf != std::string::npos) {
        std::string line = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        return line;
      }
      pollfd p{read_, POLLIN, 0};
      char buf[4096];
      // A poll timeout, end of file or read error all give n <= 0. Any partial text buffered so
      // far is then returned and cleared; it is "" when nothing was pending.
      const ssize_t n = ::poll(&p, 1, limit_ms) == 1 ? ::read(read_, buf, sizeof buf) : 0;
      if (n <= 0) return std::exchange(buffered_, "");
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::shared_ptr<Conn> conn;

 private:
  int write_ = -1;
  int read_ = -1;
  std::string buffered_;  // read, not yet returned by ReadLine
};

// method, params and ctx are copied into the task, but conn is captured by reference, so the Conn
// must outlive the future.
std::future<base::Result<json>> CallAsync(Conn& conn, std::string method, json params,
                                          base::Context ctx = base::Context::Background()) {
  return std::async(std::launch::async, [&conn, method, params, ctx] {
    return conn.Call(ctx, method, params);
  });
}

class ChannelTest : public testing::NothingLeftTest {};

// Ids start at 1 and go up by one per call. A Call given no params sends no "params" key, and a
// reply with neither result nor error yields a null result.
TEST_F(ChannelTest, WritesRequestsWithIncreasingIds) {
  PipePeer peer;
  auto first = CallAsync(*peer.conn, "tools/call", {{"name", "x"}});
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})" "\n");
  ASSERT_TRUE(first.get());

  auto second = std::async(std::launch::async,
                           [&] { return peer.conn->Call(base::Context::Background(), "ping"); });
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  peer.Send(R"({"id":2})" "\n");
  auto result = second.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
}

// Replies are matched by the integer value of their id; every other
// reply is dropped without effect.
TEST_F(ChannelTest, MatchesRepliesByIdValue) {
  PipePeer peer;
  // The ids 2.0, "3" and 4e0 all match by value. When a reply has both result and error, the error
  // is what the call returns.
  const struct {
    const char* id;
    const char* body;
    const char* want;  // result dump or "error: ..."
  } cases[] = {
      {"1", R"("result":"a")", R"("a")"},
      {"2.0", R"("result":"b")", R"("b")"},
      {"\"3\"", R"("result":"c")", R"("c")"},
      {"4e0", R"("result":"d","error":{"code":5,"message":"both"})", "error: both"},
      {"5", R"("error":{"code":-32000,"message":"no such tool"})", "error: no such tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto call = CallAsync(*peer.conn, "m", json::object());
    // This waits for the request to be written before any reply is sent.
    peer.ReadLine();
    // No call has id 999, so this reply must be dropped without disturbing the waiting call.
    peer.Send(std::string(R"({"id":999,"result":"stray"})") + "\n");
    peer.Send(std::string(R"({"id":)") + c.id + "," + c.body + "}\n");
    auto got = call.get();
    EXPECT_EQ(got ? got->dump() : "error: " + got.error().message(), c.want);
  }
}

// A call whose context ends returns with the context's error even though its request was already
// written. Its late reply (id 1) must be dropped, not handed to the next call (id 2).
TEST_F(ChannelTest, DropsTheLateAnswerOfATimedOutCall) {
  PipePeer peer;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(100));
  auto late = peer.conn->Call(ctx, "slow", json::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  // The timed-out request was written before the deadline and is still in the pipe.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"slow","params":{}})");
  peer.Send(R"({"id":1,"result":"too late"})" "\n");
  auto next = CallAsync(*peer.conn, "m", json::object());
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"method":"m","params":{}})");
  peer.Send(R"({"id":2,"result":"fresh"})" "\n");
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "fresh");
  // A context that has already ended sends nothing and leaves the channel open.
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  auto refused = peer.conn->Call(ended, "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "context canceled");
  EXPECT_FALSE(peer.conn->Closed());
}

// A string id "7" is answered as the number 7. A handler failure becomes error -32000 carrying its
// message, and an empty json result is sent as null. A request with no params reaches the handler
// as null.
TEST_F(ChannelTest, AnswersPluginRequests) {
  std::mutex mu;
  std::vector<std::string> seen;
  PipePeer peer([&](const base::Context&, const std::string& method,
                    const json& params) -> base::Result<json> {
    {
      std::lock_guard lock(mu);
      seen.push_back(method + " " + params.dump());
    }
    if (method == "fail") return base::Failf("vorn/http: refused");
    if (method == "nothing") return json();
    return json{{"method", method}};
  });
  const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"7","method":"echo","params":[1]})",
       R"({"jsonrpc":"2.0","id":7,"result":{"method":"echo"}})"},
      {R"({"id":-2,"method":"fail"})",
       R"({"jsonrpc":"2.0","id":-2,"error":{"code":-32000,"message":"vorn/http: refused"}})"},
      {R"({"id":3,"method":"nothing"})", R"({"jsonrpc":"2.0","id":3,"result":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    peer.Send(std::string(c.request) + "\n");
    EXPECT_EQ(peer.ReadLine(), c.answer);
  }
  // A notification is handled but not answered; a request whose id is not
  // a number is not even handled: the next answer is the one for id 9.
  peer.Send(R"({"id":null,"method":"note","params":{"n":1}})" "\n");
  peer.Send(R"({"id":"x","method":"ignored"})" "\n");
  peer.Send(R"({"id":9,"method":"echo"})" "\n");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":9,"result":{"method":"echo"}})");
  // Handlers run alongside the answering, so the count is polled. The five calls are the three
  // cases, the notification and id 9; the request with id "x" never reaches the handler.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 5;
  }));
  // A multiset is used because handlers may finish in any order.
  std::multiset<std::string> got(seen.begin(), seen.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"echo [1]", "fail null", "nothing null",
                                              "note {\"n\":1}", "echo null"}));
}

// The first line read is the answer to id 4, so the notification produced no output. A request
// gets -32601 naming the method.
TEST_F(ChannelTest, WithoutHandlerRequestsAreRefused) {
  PipePeer peer;
  peer.Send(R"({"id":null,"method":"note"})" "\n");
  peer.Send(R"({"id":4,"method":"vorn/http"})" "\n");
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not supported: vorn/http"}})");
}

// The handler blocks on `release`, so `running` counts handlers in flight. `most` keeps the peak,
// which the compare-exchange loop only ever raises.
TEST_F(ChannelTest, BoundsRequestsInFlight) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::latch release(1);
  PipePeer peer([&](const base::Context&, const std::string&, const json&) -> base::Result<json> {
    const int now = ++running;
    int seen = most.load();
    // compare_exchange_weak reloads `seen` on failure, so the loop ends once `most` is at least
    // `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    release.wait();
    --running;
    return json();
  });
  constexpr int kRequests = 100;
  for (int i = 1; i <= kRequests; ++i) peer.Send(fmt::format(R"({{"id":{},"method":"m"}})", i) + "\n");
  // With 100 requests and at most 64 in flight, exactly 64 handlers start. The sleep gives a 65th
  // the time to show up in `most` before the check.
  ASSERT_TRUE(Eventually([&] { return running.load() == 64; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(most.load(), 64);
  // Freed slots let the other 36 run. The set holds 100 distinct lines only if no answer was lost
  // or repeated, and a timed-out "" would count as a repeat.
  release.count_down();
  std::set<std::string> answered;
  for (int i = 0; i < kRequests; ++i) answered.insert(peer.ReadLine());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
}

// A caller waiting for a slot for the plugin's request it read still ends
// with its context; the request is served once a slot frees.
TEST_F(ChannelTest, AFullPoolDoesNotHoldACallerPastItsDeadline) {
  std::atomic<int> running{0};
  std::latch release(1);
  PipePeer peer([&](const base::Context&, const std::string&, const json&) -> base::Result<json> {
    ++running;
    release.wait();
    return json();
  });
  // The first kMaxInboundRequests requests fill the pool. The last one, sent after the Call
  // started, has to wait for a slot.
  constexpr int kRequests = Conn::kMaxInboundRequests + 1;
  for (int i = 1; i < kRequests; ++i)
    peer.Send(fmt::format(R"({{"id":{},"method":"m"}})", i) + "\n");
  ASSERT_TRUE(Eventually([&] { return running.load() == Conn::kMaxInboundRequests; }));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto call = CallAsync(*peer.conn, "m", json::object(), ctx);
  // The host's own ids start at 1, whatever ids the plugin's requests used.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})");
  // No reply to id 1 is ever sent, so only the one-second deadline can end this call.
  peer.Send(fmt::format(R"({{"id":{},"method":"m"}})", kRequests) + "\n");
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(call.get().error().message(), "context deadline exceeded");
  release.count_down();
  std::set<std::string> answered;
  // The waiting request is served once release frees the pool. The absence of "" shows that no
  // ReadLine timed out.
  for (int i = 0; i < kRequests; ++i) answered.insert(peer.ReadLine());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  EXPECT_FALSE(answered.contains(""));
}

// Whoever reads an answer also handles what came in with it: a request of
// the plugin's in the same write is served although nothing follows it.
TEST_F(ChannelTest, ServesARequestThatCameWithAnAnswer) {
  // The handler answers with the method name, so each reply to id 100+round carries "after".
  PipePeer peer([](const base::Context&, const std::string& method,
                   const json&) -> base::Result<json> { return json(method); });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto call = CallAsync(*peer.conn, "m", json::object());
    EXPECT_EQ(peer.ReadLine(),
              fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"m","params":{{}}}})", round));
    // The reply and the plugin's request arrive in one write. Repeating this for three rounds
    // exercises the hand-off with new ids each time.
    peer.Send(fmt::format(R"({{"id":{},"result":"ok"}})"
                          "\n"
                          R"({{"id":{},"method":"after"}})"
                          "\n",
                          round, 100 + round));
    ASSERT_TRUE(call.get());
    EXPECT_EQ(peer.ReadLine(),
              fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"after"}})", 100 + round));
  }
}

// Many callers at once against a peer that answers at once, some answers
// in reverse order: every caller gets its own answer, whoever reads it.
TEST_F(ChannelTest, ManyCallersGetTheirOwnAnswers) {
  PipePeer peer;
  constexpr int kCallers = 16;
  constexpr int kCalls = 200;
  // This thread answers each request with its own params as the result, so a caller can compare
  // its result with what it sent.
  std::jthread answering([&](std::stop_token stop) {
    std::vector<json> held;
    while (!stop.stop_requested()) {
      // Every third request waits a moment for the next one and is answered
      // after it.
      const bool holding = !held.empty();
      // While a request is held, the wait for a second one is only 20 ms. Otherwise it is 100 ms,
      // so that `stop` is checked regularly.
      const std::string line = peer.ReadLine(holding ? 20 : 100);
      if (!line.empty()) held.push_back(json::parse(line));
      // Reading continues when nothing is held, or when the only held request was just read and
      // has an id divisible by 3. For example, id 3 is read and held, then id 4 arrives and both
      // are flushed. If 20 ms pass without a line, id 3 is flushed alone.
      if (held.empty() || (held.size() == 1 && !holding && held[0]["id"].get<int>() % 3 == 0)) {
        continue;
      }
      // Answering newest first sends, for example, id 4's reply before id 3's.
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        peer.Send(json({{"id", (*it)["id"]}, {"result", (*it)["params"]}}).dump() + "\n");
      }
      held.clear();
    }
  });
  std::vector<std::jthread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const json params = {{"caller", c}, {"call", i}};
        auto got = peer.conn->Call(base::Context::Background(), "m", params);
        if (!got || *got != params) ++wrong;
      }
    });
  }
  // Each jthread joins on destruction, so this waits for all 16 × 200 = 3200 calls.
  callers.clear();  // joins
  EXPECT_EQ(wrong.load(), 0);
  // `answering` was declared after `peer`, so it is stopped and joined before `peer` is destroyed.
  peer.conn->Close();
}

// A plugin that writes before it reads again: while a large request waits
// for room in the plugin's input, the plugin's own output is still read.
TEST_F(ChannelTest, ReadsWhileALargeRequestWaitsForRoom) {
  PipePeer peer;
  // One MiB is far beyond a pipe's usual capacity, so the write blocks until the test reads.
  const json big = {{"data", std::string(1 << 20, 'q')}};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto call = CallAsync(*peer.conn, "big", big, ctx);
  std::this_thread::sleep_for(milliseconds(100));  // the request fills the pipe
  // Lines that are no messages, more than the pipe holds: this write
  // finishes only while the channel reads.
  const std::string noise(1000, 'n');
  // The noise is 1000 lines of 1001 bytes each.
  for (int i = 0; i < 1000; ++i) peer.Send(noise + "\n");
  // Parsing without exceptions turns an incomplete line into a discarded value, which fails the
  // check below instead of throwing.
  const json request = json::parse(peer.ReadLine(), nullptr, false);
  EXPECT_TRUE(request.is_object() && request["params"] == big) << "the request came incomplete";
  peer.Send(R"({"id":1,"result":"done"})" "\n");
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "done");
}

// The call that reads for the others gives up at its deadline; the next
// waiting call takes over reading and gets its answer.
TEST_F(ChannelTest, ReadingPassesOnWhenTheReaderGivesUp) {
  PipePeer peer;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto first = CallAsync(*peer.conn, "first", json::object(), ctx);
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"first","params":{}})");
  auto second = CallAsync(*peer.conn, "second", json::object());
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"method":"second","params":{}})");
  // The first call gives up at its one-second deadline, with no reply sent yet and the second call
  // still waiting.
  EXPECT_EQ(first.get().error().message(), "context deadline exceeded");
  // Whoever reads now must drop the stale reply for id 1 and hand id 2 to the second call.
  peer.Send(R"({"id":1,"result":"late"})"
            "\n"
            R"({"id":2,"result":"second"})"
            "\n");
  // The wait is bounded so that a reader that never took over fails the test instead of hanging
  // it.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = second.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "second");
}

// Close is a clean end. Waiting calls and later calls get "channel closed", and Err stays empty.
TEST_F(ChannelTest, CloseAnswersWaitingCallsAndRefusesNewOnes) {
  PipePeer peer;
  auto waiting = CallAsync(*peer.conn, "m", json::object());
  peer.ReadLine();
  peer.conn->Close();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "channel closed");
  EXPECT_TRUE(peer.conn->Closed());
  EXPECT_FALSE(peer.conn->Err());
  auto after = peer.conn->Call(base::Context::Background(), "m");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "channel closed");
}

// Closing the test's write end gives the Conn end of input. Both pending calls fail, Err keeps the
// reason, and later calls get that reason rather than "channel closed".
TEST_F(ChannelTest, EndOfOutputFailsTheChannel) {
  PipePeer peer;
  auto a = CallAsync(*peer.conn, "a", json::object());
  auto b = CallAsync(*peer.conn, "b", json::object());
  peer.ReadLine();
  peer.ReadLine();
  peer.CloseWrite();
  for (auto* call : {&a, &b}) {
    auto got = call->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "plugin closed the channel");
  }
  ASSERT_TRUE(peer.conn->Err());
  EXPECT_EQ(peer.conn->Err()->message(), "plugin closed the channel");
  auto after = peer.conn->Call(base::Context::Background(), "m");
  EXPECT_EQ(after.error().message(), "plugin closed the channel");
}

// Once the plugin is reported gone, the channel ends after what its output
// holds, although the pipe is still open; ending the channel meanwhile
// always returns.
TEST_F(ChannelTest, EndsWhenTheWriterIsGone) {
  // Each round uses a fresh stop source and peer, and even rounds also wait for the channel to
  // end.
  for (int i = 0; i < 300; ++i) {
    std::stop_source gone;
    PipePeer peer(nullptr, Conn::kMaxFrame, gone.get_token());
    auto call = CallAsync(*peer.conn, "m", json::object());
    EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})");
    peer.Send(R"({"id":1,"result":"last words"})"
              "\n");
    // Stop is requested right after the reply is written, while the pipe is still open, and the
    // reply must still reach the call.
    gone.request_stop();
    auto got = call.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "last words");
    if (i % 2 == 0) {
      // WaitClosed returns once the channel has ended by itself, with the same error that end of
      // output gives.
      EXPECT_TRUE(peer.conn->WaitClosed(base::Context::Background()));
      EXPECT_EQ(peer.conn->Err()->message(), "plugin closed the channel");
    }
  }
}

// The 64-byte limit counts the line feed. A 63-byte line plus newline passes, while a 64-byte line
// plus newline fails the call and closes the channel.
TEST_F(ChannelTest, FrameLimit) {
  PipePeer peer(nullptr, 64);
  auto call = CallAsync(*peer.conn, "m", json::object());
  peer.ReadLine();
  // 63 bytes and the line feed fit in 64.
  std::string fits = R"({"id":1,"result":")";
  // An 18-byte prefix, 43 x's and the 2 closing bytes make 63.
  fits += std::string(63 - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 63u);
  peer.Send(fits + "\n");
  ASSERT_TRUE(call.get());
  auto second = CallAsync(*peer.conn, "m", json::object());
  peer.ReadLine();
  std::string over = R"({"id":2,"result":")";
  over += std::string(64 - over.size() - 2, 'x') + "\"}";
  peer.Send(over + "\n");
  auto got = second.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "plugin sent a frame larger than the 64 byte limit");
  EXPECT_TRUE(peer.conn->Closed());
}

// A plugin that stops reading must not hold the write lock for ever: the
// writer gives up with its context and the channel fails with that error.
TEST_F(ChannelTest, WriteToAPluginThatDoesNotReadEndsWithTheContext) {
  // ReadLine is retried until the first request shows up, so it is out of the pipe and its Call is
  // known to be waiting.
  PipePeer peer;
  auto waiting = CallAsync(*peer.conn, "first", json::object());
  ASSERT_TRUE(Eventually([&] { return peer.ReadLine() != ""; }));
  // Built first: on a slow machine building it could use up the time limit.
  const json big = {{"data", std::string(4 << 20, 'z')}};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  // Four MiB cannot fit into a pipe nobody reads, so the write blocks until the 200 ms deadline. A
  // failed write fails the whole channel, including the call already waiting.
  auto blocked = peer.conn->Call(ctx, "big", big);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "context deadline exceeded");
  EXPECT_TRUE(peer.conn->Closed());
  EXPECT_EQ(peer.conn->Err()->message(), "context deadline exceeded");
  EXPECT_EQ(waiting.get().error().message(), "context deadline exceeded");
}

// A Python plugin and its process for one test.
struct PythonPlugin {
  // The channel reads the process's stdout and writes its stdin. proc is handed to Conn::New as
  // the fds' owner, just as `ends` is in PipePeer.
  explicit PythonPlugin(const std::string& fixture, std::vector<std::string> args = {},
                        Handler handler = nullptr) {
    auto started = Starter{}.Start(base::Context::Background(), testing::PythonSpec(fixture, args));
    EXPECT_TRUE(started) << started.error().message();
    proc = std::move(*started);
    conn = Conn::New(proc->stdout_fd(), proc->stdin_fd(), proc, std::move(handler));
  }
  ~PythonPlugin() {
    conn->Close();
    proc->Stop();
  }
  base::Result<json> Tool(const std::string& name, json arguments) {
    return conn->Call(base::Context::Background(), "tools/call",
                      {{"name", name}, {"arguments", std::move(arguments)}});
  }
  std::shared_ptr<Process> proc;
  std::shared_ptr<Conn> conn;
};

// Earlier calls ask for longer sleeps, 320 ms for the first down to 10 ms for the last, yet each
// must get back its own tag.
TEST_F(ChannelTest, ConcurrentCallsAnsweredOutOfOrder) {
  PythonPlugin plugin("echo.py");
  std::vector<std::future<base::Result<json>>> calls;
  constexpr int kCallers = 32;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return plugin.Tool("sleep", {{"ms", (kCallers - i) * 10}, {"tag", i}});
    }));
  }
  for (int i = 0; i < kCallers; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["tag"], i);
  }
}

TEST_F(ChannelTest, PluginCallsBackIntoTheHostDuringACall) {
  std::mutex mu;
  std::vector<std::string> seen;
  Handler handler = [&](const base::Context&, const std::string& method,
                        const json& params) -> base::Result<json> {
    {
      std::lock_guard lock(mu);
      seen.push_back(method);
    }
    if (method == "host/add") return json(params["a"].get<int>() + params["b"].get<int>());
    // The channel sends this failure to the plugin as code -32000 with this message, as checked
    // below.
    return base::Failf("unknown method {}", base::Quote(method));
  };
  PythonPlugin plugin("callback.py", {}, handler);
  // During this one call the fixture is asked to send a request and a notification back to the
  // host, and to report what the host answered.
  auto added = plugin.Tool("ask", {{"method", "host/add"},
                                   {"params", {{"a", 40}, {"b", 2}}},
                                   {"id", "41"},
                                   {"notify", {"vorn/log"}}});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ((*added)["host_result"], 42);
  auto refused = plugin.Tool("ask", {{"method", "host/nope"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["host_error"],
            json({{"code", -32000}, {"message", "unknown method \"host/nope\""}}));
  // Requests are served concurrently, so the notification may come second.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()),
            (std::multiset<std::string>{"vorn/log", "host/add", "host/nope"}));
}

// Replies with both result and error fail with the error. Frame sizes just below and at kMaxFrame
// bracket the limit, which the message shows is 8388608 bytes.
TEST_F(ChannelTest, NoiseOnTheOutputIsSkipped) {
  PythonPlugin plugin("noise.py");
  auto echoed = plugin.Tool("echo", {{"k", 1}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ((*echoed)["echo"]["k"], 1);
  auto both = plugin.Tool("both", json::object());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "both at once");
  auto largest = plugin.Tool("frame", {{"bytes", Conn::kMaxFrame - 1}});
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_FALSE(plugin.conn->Closed());
  auto over = plugin.Tool("frame", {{"bytes", Conn::kMaxFrame}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "plugin sent a frame larger than the 8388608 byte limit");
  EXPECT_TRUE(plugin.conn->Closed());
}

// After one call succeeds, the next three all end with "plugin closed the channel", so calls still
// waiting are answered when the process exits.
TEST_F(ChannelTest, PluginExitAnswersWaitingCalls) {
  PythonPlugin plugin("crasher.py", {"1"});
  ASSERT_TRUE(plugin.Tool("count", json::object()));
  std::vector<std::future<base::Result<json>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return plugin.Tool("count", {}); }));
  }
  for (auto& call : calls) {
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "plugin closed the channel");
  }
}

// A started call's end, as its `done` saw it: the result's dump or "error: ...".
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  // Each Done appends its outcome under mu and wakes Await, so `seen` keeps the order of arrival.
  Conn::Done Done() {
    return [this](base::Result<json> got) {
      std::lock_guard lock(mu);
      seen.push_back(got ? got->dump() : "error: " + got.error().message());
      cv.notify_all();
    };
  }
  // The outcomes once `n` have come (what came within 5 s otherwise).
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock lock(mu);
    // After 5 s, whatever has arrived is returned, so a missing outcome shows as a shorter vector
    // instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    return seen;
  }
};

// Start is given a default Canceler. When Start returns false, `done` is left set for the caller,
// as the last test checks.
bool Start(Conn& conn, const base::Context& ctx, const json& params, Conn::Done& done) {
  return conn.Start(ctx, base::Canceler(), "tools/call", params, done);
}

TEST_F(ChannelTest, StartedCallsAreAnsweredThroughTheirDone) {
  PipePeer peer;
  Outcomes outcomes;
  Conn::Done first = outcomes.Done(), second = outcomes.Done();
  ASSERT_TRUE(Start(*peer.conn, base::Context::Background(), {{"name", "a"}}, first));
  ASSERT_TRUE(Start(*peer.conn, base::Context::Background(), {{"name", "b"}}, second));
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})");
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"b"}})");
  // Out of order, with a waiting caller's answer between them: the caller
  // reads for both started calls.
  auto waiting = CallAsync(*peer.conn, "m", json::object());
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":3,"method":"m","params":{}})");
  peer.Send(R"({"id":2,"error":{"code":-32000,"message":"no such tool"}})" "\n");
  peer.Send(R"({"id":3,"result":"mine"})" "\n");
  peer.Send(R"({"id":1,"result":{"x":1}})" "\n");
  // Only the two started calls report through Outcomes, in the order their replies came (id 2,
  // then id 1). The reply to id 3 goes to the blocking Call.
  EXPECT_EQ(outcomes.Await(2), (std::vector<std::string>{"error: no such tool", R"({"x":1})"}));
  auto mine = waiting.get();
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, "mine");
}

// A started call ends once: with its context, or with the channel, and a
// late answer is dropped.
TEST_F(ChannelTest, StartedCallsEndWithTheirContextOrTheChannel) {
  const struct {
    const char* name;
    std::function<void(PipePeer&)> end;  // ends the channel; none: the context ends the call
    const char* want;
  } cases[] = {
      {"deadline", nullptr, "error: context deadline exceeded"},
      {"close", [](PipePeer& p) { p.conn->Close(); }, "error: channel closed"},
      {"end of output", [](PipePeer& p) { p.CloseWrite(); }, "error: plugin closed the channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipePeer peer;
    Outcomes outcomes;
    Conn::Done done = outcomes.Done();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                           c.end ? std::chrono::seconds(30) : milliseconds(100));
    ASSERT_TRUE(Start(*peer.conn, ctx, json::object(), done));
    peer.ReadLine();
    if (c.end) c.end(peer);
    EXPECT_EQ(outcomes.Await(1), std::vector<std::string>{c.want});
    if (!c.end) {
      // After the deadline, the reply to id 1 must be dropped while the next call, id 2, still
      // works.
      peer.Send(R"({"id":1,"result":"too late"})" "\n");
      auto next = CallAsync(*peer.conn, "m", json::object());
      peer.ReadLine();
      peer.Send(R"({"id":2,"result":"fresh"})" "\n");
      ASSERT_TRUE(next.get());
    }
    // Cancelling afterwards and waiting 50 ms must not add a second outcome.
    cancel();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(outcomes.Await(1).size(), 1u);
  }
}

// What cannot be written whole at once is left to Call: nothing is sent and
// `done` stays the caller's.
TEST_F(ChannelTest, StartLeavesToCallWhatItCannotWriteAtOnce) {
  PipePeer peer;
  Outcomes outcomes;
  // The name alone makes the line longer than PIPE_BUF, the most a pipe write is guaranteed to
  // take whole.
  const json big = {{"name", std::string(PIPE_BUF, 'x')}};
  Conn::Done done = outcomes.Done();
  EXPECT_FALSE(Start(*peer.conn, base::Context::Background(), big, done));
  ASSERT_TRUE(done);

  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  // A context that has already ended is refused too, and `done` is kept.
  EXPECT_FALSE(Start(*peer.conn, ended, json::object(), done));
  ASSERT_TRUE(done);

  // A pipe the plugin does not read fills up.
  const json piece = {{"name", std::string(PIPE_BUF / 2, 'x')}};
  int started = 0;
  // Requests of half PIPE_BUF each are started until the unread pipe is full. The first refusal
  // must come before 1000 starts and must leave the channel open.
  for (; started < 1000; ++started) {
    Conn::Done each = outcomes.Done();
    if (!Start(*peer.conn, base::Context::Background(), piece, each)) {
      ASSERT_TRUE(each);
      break;
    }
  }
  EXPECT_GT(started, 0);
  EXPECT_LT(started, 1000);
  EXPECT_FALSE(peer.conn->Closed());

  // Close ends every started call through its Done, and any later Start is refused.
  peer.conn->Close();
  EXPECT_EQ(outcomes.Await(started).size(), static_cast<std::size_t>(started));
  EXPECT_FALSE(Start(*peer.conn, base::Context::Background(), json::object(), done));
  ASSERT_TRUE(done);
  // Reading until 200 ms of silence must give exactly one complete line per started call, so each
  // accepted request was written whole.
  std::size_t read = 0;
  while (!peer.ReadLine(200).empty()) ++read;
  EXPECT_EQ(read, static_cast<std::size_t>(started));
}

}  // namespace
}  // namespace plugin

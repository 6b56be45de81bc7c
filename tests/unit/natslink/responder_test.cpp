#include "natslink/responder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/json.h"
#include "nats/connection.h"
#include "support/log_capture.h"
#include "support/nats_server.h"

extern "C" char** environ;

namespace natslink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::NatsServer;

Handler Echo() {
  return [](const base::Context&, const std::string& method,
            const json& params) -> base::Result<json> {
    if (method == "fail") return base::Fail(base::Error("tool \"x\" is not allowed"));
    if (method == "nan") return json({{"v", std::numeric_limits<double>::quiet_NaN()}});
    if (method == "inf") return json::array({1, -std::numeric_limits<double>::infinity()});
    return json({{"method", method}, {"params", params}});
  };
}

// Serves `handler` as connector `cid` on a thread of its own until the object
// ends, once the server holds the subscription.
class Serving {
 public:
  Serving(const NatsServer& server, const std::string& url, const std::string& cid, Handler handler) {
    auto responder = Connect(url, cid, [] { return std::string("access"); });
    EXPECT_TRUE(responder) << responder.error().message();
    responder_ = std::move(*responder);
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    stop_ = std::move(stop);
    thread_ = std::thread([this, handler = std::move(handler), ctx = ctx] {
      EXPECT_TRUE(responder_->Serve(ctx, handler));
    });
    const std::vector<std::string> subscribed = {"events.connector." + cid + ".>"};
    EXPECT_EQ(server.SubjectsSettleAt("vorn-connector-" + cid, subscribed), subscribed);
  }
  ~Serving() {
    stop_();
    thread_.join();
  }

 private:
  std::unique_ptr<Responder> responder_;
  base::Canceler stop_;
  std::thread thread_;
};

// The middleware's side of a call: publish with a reply subject, read the answer.
std::string Call(nats::Connection& mw, const std::string& subject, const std::string& data,
                 base::Duration wait = 5s) {
  auto inbox = mw.SubscribeSync("_INBOX.test." + subject);
  EXPECT_TRUE(inbox);
  EXPECT_TRUE(mw.Publish(subject, data, "_INBOX.test." + subject));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
  auto answer = (*inbox)->NextMsg(ctx);
  return answer ? answer->data : "no answer: " + answer.error().message();
}

TEST(ResponderTest, AnswersInTheReplyShape) {
  NatsServer server;
  auto responder = Connect(server.WsUrl(), "c1", [] { return std::string("access"); });
  ASSERT_TRUE(responder) << responder.error().message();
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread serving([&, ctx = ctx] { EXPECT_TRUE((*responder)->Serve(ctx, Echo())); });
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  std::this_thread::sleep_for(200ms);  // let the subscription reach the server

  struct Case {
    std::string data;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"method":"mcp/list","params":{"a":[1,2]},"extra":true})",
       R"({"ok":true,"result":{"method":"mcp/list","params":{"a":[1,2]}}})"},
      {R"({"method":"mcp/call"})", R"({"ok":true,"result":{"method":"mcp/call","params":null}})"},
      {R"({"method":"fail"})", R"({"error":"tool \"x\" is not allowed","ok":false})"},
      {R"({"method":"nan"})", R"({"error":"result is not encodable: unsupported value: NaN","ok":false})"},
      {R"({"method":"inf"})", R"({"error":"result is not encodable: unsupported value: -Inf","ok":false})"},
      {R"([1])", R"({"error":"request is not readable: request is not a JSON object","ok":false})"},
      {R"({"method":5})", R"({"error":"request is not readable: method is not a text","ok":false})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Call(**mw, "events.connector.c1.x" + std::to_string(++n), c.data), c.reply) << c.data;
  }
  const std::string unreadable = Call(**mw, "events.connector.c1.bad", "{not json");
  EXPECT_EQ(unreadable.rfind(R"({"error":"request is not readable: )", 0), 0u) << unreadable;
  EXPECT_EQ(Call(**mw, "events.connector.other.x", R"({"method":"m"})", 500ms),
            "no answer: context deadline exceeded")
      << "another connector's subjects are not served";
  stop();
  serving.join();
}

TEST(ResponderTest, CallWithoutReplySubjectIsDropped) {
  NatsServer server;
  auto responder = Connect(server.NatsUrl(), "c2", [] { return std::string("t"); });
  ASSERT_TRUE(responder);
  std::atomic<int> calls{0};
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread serving([&, ctx = ctx] {
    (void)(*responder)->Serve(ctx, [&](const base::Context&, const std::string&, const json&) {
      ++calls;
      return base::Result<json>(json(nullptr));
    });
  });
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*mw)->Publish("events.connector.c2.x", R"({"method":"m"})"));
  EXPECT_NE(Call(**mw, "events.connector.c2.y", R"({"method":"m"})").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(calls, 1) << "only the call with a reply subject reaches the handler";
  stop();
  serving.join();
}

TEST(ResponderTest, TwoRespondersForOneConnectorAnswerEachCallOnce) {
  NatsServer server;
  std::atomic<int> calls{0};
  auto counting = [&](const base::Context&, const std::string&, const json&) {
    ++calls;
    return base::Result<json>(json("done"));
  };
  auto a = Connect(server.NatsUrl(), "same", [] { return std::string("t"); });
  auto b = Connect(server.WsUrl(), "same", [] { return std::string("t"); });
  ASSERT_TRUE(a && b);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread serve_a([&, ctx = ctx] { (void)(*a)->Serve(ctx, counting); });
  std::thread serve_b([&, ctx = ctx] { (void)(*b)->Serve(ctx, counting); });
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  std::this_thread::sleep_for(300ms);
  auto inbox = (*mw)->SubscribeSync("_INBOX.twice");
  ASSERT_TRUE(inbox);
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE((*mw)->Publish("events.connector.same.t", "{}", "_INBOX.twice"));
  auto [wait, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE((*inbox)->NextMsg(wait)) << i;
  auto [extra_wait, cancel_extra] = base::WithTimeout(base::Context::Background(), 300ms);
  EXPECT_FALSE((*inbox)->NextMsg(extra_wait)) << "no call is answered twice";
  EXPECT_EQ(calls, kCalls);
  stop();
  serve_a.join();
  serve_b.join();
}

// A subscription the server refuses ends Serve with the server's text, and
// the connection is kept.
// While another call is in progress, a starter is offered each call first:
// what it takes it answers itself, at once, later from another thread or on
// a pool thread it defers to; what it leaves goes to the handler. A lone
// call goes to the handler. Serve waits for the calls the starter took.
TEST(ResponderTest, AStarterAnswersTheCallsItTakes) {
  NatsServer server;
  auto responder = Connect(server.NatsUrl(), "c5", [] { return std::string("t"); });
  ASSERT_TRUE(responder);
  std::mutex mu;
  std::vector<Reply> held;  // the "held" calls, answered when the test says
  std::vector<std::jthread> later;
  std::atomic<bool> deferred_on_reader{true};
  Starter start = [&](const base::Context&, const std::string& method, const json& params,
                      const Reply& reply, const Defer& defer) {
    if (method == "now") {
      reply(json({{"now", params}}));
    } else if (method == "later") {
      later.emplace_back([reply] {
        std::this_thread::sleep_for(20ms);
        reply(base::Fail(base::Error("answered later")));
      });
    } else if (method == "deferred") {
      const auto on = std::this_thread::get_id();
      defer([reply, on, &deferred_on_reader] {
        deferred_on_reader = std::this_thread::get_id() == on;
        reply(json("deferred"));
      });
    } else if (method == "held") {
      std::lock_guard lock(mu);
      held.push_back(reply);
    } else {
      return false;
    }
    return true;
  };
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::atomic<bool> served{false};
  const Handler echo = Echo();
  const Handler handler = [&](const base::Context& c, const std::string& method,
                              const json& params) -> base::Result<json> {
    if (method != "block") return echo(c, method, params);
    gone.wait();
    return json("unblocked");
  };
  std::thread serving([&, ctx = ctx] {
    EXPECT_TRUE((*responder)->Serve(ctx, handler, start));
    served = true;
  });
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  std::this_thread::sleep_for(200ms);

  const struct {
    std::string data, reply;
  } cases[] = {
      {R"({"method":"now","params":[1]})", R"({"ok":true,"result":{"now":[1]}})"},
      {R"({"method":"later"})", R"({"error":"answered later","ok":false})"},
      {R"({"method":"deferred"})", R"({"ok":true,"result":"deferred"})"},
      {R"({"method":"other"})", R"({"ok":true,"result":{"method":"other","params":null}})"},
      {R"({"method":5})",
       R"({"error":"request is not readable: method is not a text","ok":false})"},
  };
  EXPECT_EQ(Call(**mw, "events.connector.c5.lone", R"({"method":"now","params":[1]})"),
            R"({"ok":true,"result":{"method":"now","params":[1]}})")
      << "a lone call goes to the handler";

  // A call in progress: the starter takes a call while another is running,
  // and the one it holds keeps the pool from being quiet.
  auto blocker = std::async(std::launch::async, [&] {
    return Call(**mw, "events.connector.c5.block", R"({"method":"block"})");
  });
  std::this_thread::sleep_for(100ms);  // the blocking call reaches the handler
  auto inbox = (*mw)->SubscribeSync("_INBOX.test.held");
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(
      (*mw)->Publish("events.connector.c5.held", R"({"method":"held"})", "_INBOX.test.held"));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (!held.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(held.size(), 1u);
  }
  go.set_value();
  EXPECT_EQ(blocker.get(), R"({"ok":true,"result":"unblocked"})");

  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Call(**mw, "events.connector.c5.x" + std::to_string(++n), c.data), c.reply) << c.data;
  }
  EXPECT_FALSE(deferred_on_reader) << "deferred work runs on a pool thread";
  stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(served) << "Serve waits for the call it has not answered";
  {
    std::lock_guard lock(mu);
    held.front()(json("at last"));
    held.clear();
  }
  serving.join();
  EXPECT_TRUE(served);
}

TEST(ResponderTest, RefusedSubscriptionEndsServeWithTheServersText) {
  NatsServer server({.config = testing_support::DenyConfig("nothing.refused", "events.connector.refused.>"),
                     .strip_tokens = true});
  testing_support::LogCapture log;
  auto responder = Connect(server.NatsUrl(), "refused", [] { return std::string("t"); });
  ASSERT_TRUE(responder);
  auto [ctx, stop] = base::WithTimeout(base::Context::Background(), 10s);
  auto served = (*responder)->Serve(ctx, Echo());
  ASSERT_FALSE(served) << "Serve returned only when its context ended";
  EXPECT_EQ(served.error().message(),
            R"(subscribe events.connector.refused.>: nats: Permissions Violation for Subscription to )"
            R"("events.connector.refused.>" using queue "refused")");
  EXPECT_EQ(log.CountContaining("lost"), 0u);
}

// A result larger than the server accepts is answered with a failure naming
// both sizes, logged once; the next call is served as usual.
TEST(ResponderTest, ResultOverTheServersLimitIsAnsweredWithAFailure) {
  NatsServer server({.config = "max_payload: 1024"});
  testing_support::LogCapture log;
  Serving serving(server, server.NatsUrl(), "c3", [](const base::Context&, const std::string& method, const json&) {
    return base::Result<json>(method == "big" ? json(std::string(2000, 'r')) : json("small"));
  });
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  // {"ok":true,"result":"rrr..."} is 2000 + 23 bytes.
  EXPECT_EQ(Call(**mw, "events.connector.c3.big", R"({"method":"big"})"),
            R"({"error":"result is too large to send: nats: payload of 2023 bytes exceeds the server's )"
            R"(maximum of 1024 bytes","ok":false})");
  EXPECT_EQ(Call(**mw, "events.connector.c3.small", R"({"method":"small"})"), R"({"ok":true,"result":"small"})");
  EXPECT_EQ(log.CountContaining("payload of 2023 bytes"), 1u);
}

// Calls are served by at most kCallThreads threads with kQueuedCalls more
// waiting; a call beyond those is answered at once with a failure, and every
// call taken is answered once the running ones end.
TEST(ResponderTest, CallsBeyondThePoolAndItsQueueAreRefusedAtOnce) {
  NatsServer server;
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t running = 0;
  bool open = false;
  Serving serving(server, server.NatsUrl(), "pool", [&](const base::Context& ctx, const std::string&, const json&) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    ctx.Wait(cv, lock, [&] { return open; });
    return base::Result<json>(json("done"));
  });
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  auto answers = (*mw)->SubscribeSync("_INBOX.pool.*");
  ASSERT_TRUE(answers);
  ASSERT_TRUE((*mw)->Flush(5s));
  int sent = 0;
  auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++sent) {
      ASSERT_TRUE((*mw)->Publish("events.connector.pool.x", "{}", "_INBOX.pool." + std::to_string(sent)));
    }
  };
  send(kCallThreads);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == kCallThreads; })) << running << " running";
  }
  constexpr std::size_t kBeyond = 3;
  send(kQueuedCalls + kBeyond);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  const std::string busy = R"({"error":"connector is busy: )" + std::to_string(kCallThreads) + " calls are running and " +
                           std::to_string(kQueuedCalls) + R"( waiting","ok":false})";
  for (std::size_t i = 0; i < kBeyond; ++i) {
    auto answer = (*answers)->NextMsg(ctx);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->data, busy);
    EXPECT_EQ(answer->subject, "_INBOX.pool." + std::to_string(kCallThreads + kQueuedCalls + i));
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  std::set<std::string> answered;
  for (std::size_t i = 0; i < kCallThreads + kQueuedCalls; ++i) {
    auto answer = (*answers)->NextMsg(ctx);
    ASSERT_TRUE(answer) << i << ": " << answer.error().message();
    EXPECT_EQ(answer->data, R"({"ok":true,"result":"done"})");
    EXPECT_TRUE(answered.insert(answer->subject).second) << answer->subject << " answered twice";
  }
  EXPECT_EQ(running, kCallThreads + kQueuedCalls);
}

// From now on this process's user can start no thread or process: its
// process limit drops to zero; as root it first takes an unprivileged user
// id, as the limit does not hold for root. False when that is not possible.
bool ForbidNewThreads() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  if (::geteuid() != 0) return true;
  return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
}

// The child of the test below, run in a process of its own (a copy of this
// test program started afresh, so that it holds no threads but its own):
// serves connector "nothreads" and follows the commands on descriptor 3,
// reporting each step on descriptor 4.
constexpr int kCommands = 3;
constexpr int kReports = 4;
constexpr const char* kChildUrl = "NATSLINK_TEST_SERVE_WITHOUT_THREADS";

[[noreturn]] void ServeWithoutThreads(const std::string& url) {
  auto report = [](char c) { (void)!::write(kReports, &c, 1); };
  auto command = [] {
    char c = 0;
    return ::read(kCommands, &c, 1) == 1 ? c : '\0';
  };
  auto responder = Connect(url, "nothreads", [] { return std::string("t"); });
  if (!responder) ::_exit(2);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread serving([&, ctx = ctx] { (void)(*responder)->Serve(ctx, Echo()); });
  report('s');
  if (command() != 'd') ::_exit(3);
  report(ForbidNewThreads() ? 'd' : 'x');
  if (command() != 'l') ::_exit(4);
  rlimit limit{};
  ::getrlimit(RLIMIT_NPROC, &limit);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(5);
  report('l');
  if (command() != 'e') ::_exit(6);
  stop();
  serving.join();
  responder->reset();
  ::_exit(0);
}

// This test started again in a new process of this program as the child
// above, with pipes for its commands and reports; ended on every way out.
class Child {
 public:
  explicit Child(const std::string& url) {
    int commands[2], reports[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) return;
    commands_ = commands[1];
    reports_ = reports[0];
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env = {std::string(kChildUrl) + "=" + url};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], kCommands);
    posix_spawn_file_actions_adddup2(&actions, reports[1], kReports);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(reports[1]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { (void)End(); }

  bool started() const { return pid_ > 0; }
  void Tell(char c) { (void)!::write(commands_, &c, 1); }
  // The next report, or '\0' when none comes within 20 s.
  char Report() {
    pollfd ready{reports_, POLLIN, 0};
    char c = '\0';
    if (::poll(&ready, 1, 20000) == 1 && ::read(reports_, &c, 1) != 1) c = '\0';
    return c;
  }
  // Closes the pipes and reaps the child, killed when it has not ended
  // within 20 s; its wait status.
  int End() {
    if (commands_ >= 0) ::close(commands_);
    if (reports_ >= 0) ::close(reports_);
    commands_ = reports_ = -1;
    if (pid_ <= 0) return status_;
    for (int i = 0; i < 400 && ::waitpid(pid_, &status_, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (::waitpid(pid_, &status_, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      ADD_FAILURE() << "the child did not end";
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int reports_ = -1;
  int status_ = -1;
};

// When the system refuses a thread (a service's TasksMax, RLIMIT_NPROC),
// the call is answered with a failure and the process goes on; once threads
// can start again, calls are served, and the responder still ends cleanly
// (nothing it counts was left behind). The responder runs in a child
// process, as the limit holds for a whole user.
TEST(ResponderTest, RefusedThreadsGiveFailureRepliesNotACrash) {
  if (const char* url = std::getenv(kChildUrl)) ServeWithoutThreads(url);
  NatsServer server;
  Child child(server.NatsUrl());
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Report(), 's');
  const std::vector<std::string> subscribed = {"events.connector.nothreads.>"};
  EXPECT_EQ(server.SubjectsSettleAt("vorn-connector-nothreads", subscribed), subscribed);
  child.Tell('d');
  const char forbidden = child.Report();
  if (forbidden == 'x') GTEST_SKIP() << "this process cannot take an unprivileged user id";
  ASSERT_EQ(forbidden, 'd');
  auto mw = nats::Connection::Connect({.url = server.NatsUrl()});
  ASSERT_TRUE(mw);
  for (const char* call : {"events.connector.nothreads.a", "events.connector.nothreads.b"}) {
    EXPECT_EQ(Call(**mw, call, R"({"method":"m"})"),
              R"({"error":"connector is busy: cannot start a thread for the call: Resource temporarily )"
              R"(unavailable","ok":false})");
  }
  child.Tell('l');
  ASSERT_EQ(child.Report(), 'l');
  EXPECT_EQ(Call(**mw, "events.connector.nothreads.c", R"({"method":"m"})"),
            R"({"ok":true,"result":{"method":"m","params":null}})");
  child.Tell('e');
  const int status = child.End();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace natslink

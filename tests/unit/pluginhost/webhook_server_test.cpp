#include "pluginhost/webhook_server.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "metrics/registry.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace pluginhost {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpConnection;
using testing_support::HttpReply;
using testing_support::Post;
using testing_support::Request;

constexpr char kWakeId[] = "01HZX3K4M5N6P7Q1";
constexpr char kDeliverId[] = "01HZX3K4M5N6P7Q2";

// Hex-encoded HMAC-SHA256 of the body keyed by the route secret, the value the signature headers
// must carry.
std::string Sha256Hex(const std::string& key, const std::string& body) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), n));
}

// One call to the deliver function as it received it.
struct Delivered {
  std::string id;
  nlohmann::json headers;
  std::string body;
};

// The servers with recording wake and deliver functions: one route that
// wakes, one that delivers.
class WebhookServerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  void TearDown() override {
    // A delivery still held would keep its handler blocked, so it is released before the servers
    // are destroyed.
    Release();
    servers_.reset();
  }

  std::vector<webhookRoute> Routes(const std::string& listen = "127.0.0.1:0") {
    // Both routes share one listen address; only the second is in deliver mode.
    return {{"/plugin/" + std::string(kWakeId), "s3cret", listen, kWakeId, false},
            {"/plugin/" + std::string(kDeliverId), "d3liver", listen, kDeliverId, true}};
  }

  void Serve(std::vector<webhookRoute> routes) {
    auto wake = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      woken_.push_back(id);
      // The reply follows wake_ok_, so a test can make the wake report nothing to poll.
      return wake_ok_.load();
    };
    auto deliver = [this](const base::Context& ctx, const std::string& id, const nlohmann::json& headers,
                          const std::string& body) {
      std::unique_lock lock(mu_);
      delivered_.push_back({id, headers, body});
      // The wait lasts while hold_ is set; the result is false once the request's context is done,
      // so a cut-off delivery never counts as success.
      ctx.Wait(cv_, lock, [this] { return !hold_; });
      return deliver_ok_.load() && !ctx.Done();
    };
    servers_ = serveWebhooks(ctx_, routes, wake, deliver);
    ASSERT_FALSE(servers_->Bound().empty());
    // With port 0 in the route, the kernel picks the port, and Bound reports the address actually
    // in use.
    addr_ = servers_->Bound()[0];
  }

  std::string Target(const char* id, const std::string& secret) {
    return "/plugin/" + std::string(id) + "/" + secret;
  }
  std::vector<std::string> Woken() {
    std::lock_guard lock(mu_);
    return woken_;
  }
  std::vector<Delivered> Deliveries() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  base::Context ctx_;
  base::Canceler cancel_;
  std::unique_ptr<WebhookServers> servers_;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false;
  std::atomic<bool> wake_ok_{true}, deliver_ok_{true};
  std::vector<std::string> woken_;
  std::vector<Delivered> delivered_;
};

TEST_F(WebhookServerTest, AnswersByPathSecretAndSignature) {
  Serve(Routes());
  const std::string body = "0123456789";
  const std::string sig = "sha256=" + Sha256Hex("s3cret", body);
  struct Case {
    std::string name;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string text;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"wake mode", Target(kWakeId, "s3cret"), {}, 200, "", true},
      {"a query is not part of the path", Target(kWakeId, "s3cret") + "?from=ci", {}, 200, "", true},
      {"an escaped secret", Target(kWakeId, "s3cr%65t"), {}, 200, "", true},
      {"wrong secret", Target(kWakeId, "s3cre"), {}, 403, "forbidden\n", false},
      {"another route's secret", Target(kWakeId, "d3liver"), {}, 403, "forbidden\n", false},
      {"no secret", Target(kWakeId, ""), {}, 404, "404 page not found\n", false},
      {"no secret segment", "/plugin/" + std::string(kWakeId), {}, 404, "404 page not found\n", false},
      {"unknown instance", Target("01HZX3K4M5N6P7Q9", "s3cret"), {}, 404, "404 page not found\n", false},
      {"root", "/", {}, 404, "404 page not found\n", false},
      {"one segment", "/s3cret", {}, 404, "404 page not found\n", false},
      {"bad escape", Target(kWakeId, "s3cret%zz"), {}, 404, "404 page not found\n", false},
      {"GitLab's token", Target(kWakeId, "s3cret"), {{"X-Gitlab-Token", "s3cret"}}, 200, "", true},
      {"GitLab's token wrong", Target(kWakeId, "s3cret"), {{"X-Gitlab-Token", "other"}}, 403, "forbidden\n", false},
      {"signed", Target(kWakeId, "s3cret"), {{"X-Hub-Signature-256", sig}}, 200, "", true},
      {"signed wrongly", Target(kWakeId, "s3cret"), {{"X-Hub-Signature-256", sig + "00"}}, 403, "bad signature\n", false},
      {"signed by another secret", Target(kWakeId, "s3cret"),
       {{"X-Gitea-Signature", Sha256Hex("d3liver", body)}}, 403, "bad signature\n", false},
  };
  std::size_t wakes = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = Post(addr_, tc.target, body, tc.headers);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->body, tc.text);
    if (!tc.text.empty()) {
      EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");
    }
    // Woken is checked after each reply, so a case that wakes has done so before it is answered.
    wakes += tc.wakes;
    EXPECT_EQ(Woken().size(), wakes);
  }
  EXPECT_EQ(Woken(), std::vector<std::string>(wakes, kWakeId));

  // Any method; requests follow each other on one connection.
  HttpConnection conn(addr_);
  // The same connection is reused, so each answer must leave it open for the next request.
  for (const std::string method : {"GET", "PUT", "POST"}) {
    ASSERT_TRUE(conn.Send(Request(Target(kWakeId, "s3cret"), "", {}, method)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply.has_value()) << method;
    EXPECT_EQ(reply->status, 200);
  }
  // A wake that has nothing to poll is told to come again.
  wake_ok_ = false;
  // A wake that reports nothing to poll turns into 503, telling the sender to come again.
  EXPECT_EQ(Post(addr_, Target(kWakeId, "s3cret"), body)->status, 503);
}

// Each answer counts once into the process's registry, by outcome.
TEST_F(WebhookServerTest, EachAnswerIsCountedByOutcome) {
  // The registry is process-wide and may already hold counts from other tests, so only the change
  // from the before values is checked.
  metrics::Process().Enable(true);
  auto count = [](const std::string& outcome) {
    for (const auto& family : metrics::Process().Snapshot()) {
      if (family.name != "connector_webhook_deliveries_total") continue;
      for (const auto& sample : family.samples) {
        // The outcome is read from each sample's first label.
        if (sample.labels.at(0).second == outcome) return sample.value;
      }
    }
    return 0.0;
  };
  const std::map<std::string, double> before = {
      {"accepted", count("accepted")}, {"refused", count("refused")}, {"not_delivered", count("not_delivered")}};
  Serve(Routes());
  EXPECT_EQ(Post(addr_, Target(kWakeId, "s3cret"), "x")->status, 200);
  EXPECT_EQ(Post(addr_, Target(kDeliverId, "d3liver"), "x")->status, 200);
  EXPECT_EQ(Post(addr_, Target(kWakeId, "wrong"), "x")->status, 403);
  EXPECT_EQ(Post(addr_, "/elsewhere", "x")->status, 404);
  wake_ok_ = false;
  EXPECT_EQ(Post(addr_, Target(kWakeId, "s3cret"), "x")->status, 503);
  // Accepted counts the 200 from the wake and the 200 from the delivery; refused counts the 403
  // and the 404; not_delivered counts the 503.
  EXPECT_EQ(count("accepted"), before.at("accepted") + 2);
  EXPECT_EQ(count("refused"), before.at("refused") + 2);
  EXPECT_EQ(count("not_delivered"), before.at("not_delivered") + 1);
}

TEST_F(WebhookServerTest, BodiesUpToOneMebibyte) {
  Serve(Routes());
  const std::string target = Target(kWakeId, "s3cret");
  // 1 << 20 is 1048576 bytes, exactly the limit, which is still accepted.
  const std::string full(1 << 20, 'x');
  EXPECT_EQ(Post(addr_, target, full)->status, 200);

  // One byte more, announced: refused before any of it is read.
  HttpConnection announced(addr_);
  // Swaps the empty request's 17-character "Content-Length: 0" for a length one byte over the
  // limit, so only the header announces the size.
  ASSERT_TRUE(announced.Send(Request(target, "").replace(Request(target, "").find("Content-Length: 0"),
                                                         17, "Content-Length: 1048577")));
  auto too_large = announced.Read();
  ASSERT_TRUE(too_large.has_value());
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->body, "callback too large\n");
  // After refusing, the server closes the connection instead of waiting for a body it will not
  // read.
  EXPECT_TRUE(announced.EndsWithin(5s));

  // The same sent whole: the sender still reads the answer.
  auto sent_whole = Post(addr_, target, full + "y");
  ASSERT_TRUE(sent_whole.has_value());
  EXPECT_EQ(sent_whole->status, 413);

  // Chunked, without a length: refused as soon as the limit is passed,
  // while the sender is still sending.
  HttpConnection chunked(addr_);
  ASSERT_TRUE(chunked.Send("POST " + target + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::atomic<std::size_t> sent{0};
  std::jthread sender([&] {
    // Each chunk is 0x10000 bytes, so the loop would send up to 256 MiB if the server kept
    // reading.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    while (sent < (std::size_t{256} << 20) && chunked.Send(chunk)) sent += 0x10000;
  });
  auto endless = chunked.Read(20s);
  ASSERT_TRUE(endless.has_value());
  EXPECT_EQ(endless->status, 413);
  sender.join();
  // The 413 must come well before 64 MiB has gone out.
  EXPECT_LT(sent.load(), std::size_t{64} << 20) << "the server went on reading";
  // Only the request of exactly the limit woke the route; none of the refused ones did.
  EXPECT_EQ(Woken().size(), 1u);
}

TEST_F(WebhookServerTest, DeliverModeAnswersOnceThePluginHasDealtWithTheCallback) {
  Serve(Routes());
  Hold();
  HttpConnection conn(addr_);
  ASSERT_TRUE(conn.Send(Request(Target(kDeliverId, "d3liver"), R"({"action":"opened"})",
                                {{"X-GitHub-Event", "issues"}, {"Content-Type", "application/json"},
                                 {"Cookie", "not passed on"}})));
  // While held, no answer comes within half a second, so deliver mode waits for the deliver
  // function to return.
  EXPECT_FALSE(conn.Read(500ms).has_value()) << "answered before the plugin was done";
  ASSERT_EQ(Deliveries().size(), 1u);
  Release();
  auto reply = conn.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  const Delivered d = Deliveries()[0];
  EXPECT_EQ(d.id, kDeliverId);
  EXPECT_EQ(d.body, R"({"action":"opened"})");
  // The Cookie header is dropped; only the event header, name-normalised, and Content-Type are
  // passed on.
  EXPECT_EQ(d.headers, (nlohmann::json{{"X-Github-Event", "issues"}, {"Content-Type", "application/json"}}));
  EXPECT_TRUE(Woken().empty());

  deliver_ok_ = false;
  EXPECT_EQ(Post(addr_, Target(kDeliverId, "d3liver"), "x")->status, 503);
  EXPECT_EQ(Post(addr_, Target(kDeliverId, "wrong"), "x")->status, 403);
  // The 503 comes from a deliver call that returned false, while the wrong secret was refused
  // before deliver was called, hence two deliveries and not three.
  EXPECT_EQ(Deliveries().size(), 2u);
}

// Without a deliver function every route wakes.
TEST_F(WebhookServerTest, WithoutDeliverEveryRouteWakes) {
  servers_ = serveWebhooks(ctx_, Routes(), [this](const std::string& id) {
    std::lock_guard lock(mu_);
    woken_.push_back(id);
    return true;
  }, nullptr);
  EXPECT_EQ(Post(servers_->Bound()[0], Target(kDeliverId, "d3liver"), "x")->status, 200);
  EXPECT_EQ(Woken(), (std::vector<std::string>{kDeliverId}));
}

TEST_F(WebhookServerTest, HostileCallersAreAnsweredAndDoNotHoldOthersUp) {
  Serve(Routes());
  // Headers a byte at a time: cut off at the 10 s limit, unanswered.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(addr_));
    ASSERT_TRUE(slow.back()->Send("POST /plu"));
  }
  std::atomic<bool> trickling{true};
  std::jthread trickle([&] {
    for (int i = 0; i < 15 && trickling; ++i) {
      for (auto& c : slow) c->Send("g");
      std::this_thread::sleep_for(1s);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // Meanwhile: 10,000 requests with a wrong secret, on 20 connections.
  std::vector<std::jthread> callers;
  std::atomic<int> forbidden{0};
  for (int c = 0; c < 20; ++c) {
    callers.emplace_back([&, c] {
      // Half of them send a body, which the server does not read: it ends
      // those connections after answering.
      const std::string body = c % 2 == 0 ? "" : R"({"zen":"guess"})";
      auto conn = std::make_unique<HttpConnection>(addr_);
      for (int i = 0; i < 500; ++i) {
        if (!conn->Send(Request(Target(kWakeId, "guess-" + std::to_string(i)), body))) return;
        auto reply = conn->Read();
        if (!reply || reply->status != 403 || reply->body != "forbidden\n") return;
        ++forbidden;
        // When the server closes a connection after answering, a new one is opened, so all 500
        // attempts per caller are made.
        if (reply->headers["connection"] == "close") conn = std::make_unique<HttpConnection>(addr_);
      }
    });
  }
  // Clearing the jthreads joins them, so every caller has finished before the count is read.
  callers.clear();
  EXPECT_EQ(forbidden.load(), 10000);
  EXPECT_TRUE(Woken().empty());
  // The right caller is still answered at once.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Post(addr_, Target(kWakeId, "s3cret"), "{}")->status, 200);
  // The right caller gets a quick answer even with the slow connections still open and the
  // guessers just done.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  for (auto& c : slow) EXPECT_TRUE(c->EndsWithin(15s));
  trickling = false;
  const auto took = std::chrono::steady_clock::now() - started;
  // The whole run takes at least 9 s, since the slow connections last until the header time limit,
  // and less than 16 s, so they end at that limit and not when the trickle stops.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 16s);
}

TEST_F(WebhookServerTest, ClosingCutsOffDeliveriesAndStopsListening) {
  Serve(Routes());
  Hold();
  HttpConnection conn(addr_);
  ASSERT_TRUE(conn.Send(Request(Target(kDeliverId, "d3liver"), "{}")));
  for (int i = 0; i < 100 && Deliveries().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Deliveries().size(), 1u);
  const auto closing = std::chrono::steady_clock::now();
  // Close cuts off the delivery still held and must return within two seconds, without waiting for
  // a Release.
  servers_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  auto reply = conn.Read(1s);
  // The held request may get no answer or an error status, but never 200.
  EXPECT_TRUE(!reply || reply->status != 200);
  EXPECT_FALSE(HttpConnection(addr_).Connected());
}

TEST_F(WebhookServerTest, EndsWithItsContextAndLeavesNothingBehindWhenRestarted) {
  // A hundred restarts under one long-lived context: each set of servers
  // takes its closing task with it (a task left waiting on the context
  // would touch freed servers when the context ends below).
  for (int i = 0; i < 100; ++i) {
    // Each Serve replaces servers_, so the previous set is destroyed before the next starts.
    Serve(Routes());
    ASSERT_EQ(Post(addr_, Target(kWakeId, "s3cret"), "")->status, 200);
  }
  EXPECT_EQ(Woken().size(), 100u);
  const std::string last = addr_;
  // Ending the shared context must close the last set of servers; the loop below waits up to two
  // seconds for connections to be refused.
  cancel_();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !HttpConnection(last).Connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(WebhookServerTest, AListenerThatCannotOpenIsLoggedAndTheOthersServe) {
  testing_support::LogCapture logs;
  Serve(Routes());
  // The first servers already hold this address, so the second set cannot bind it.
  std::vector<webhookRoute> routes = Routes(addr_);  // taken by the first servers
  routes.push_back({"/plugin/01HZX3K4M5N6P7Q3", "x", "nonsense", "01HZX3K4M5N6P7Q3", false});
  routes.push_back({"/plugin/01HZX3K4M5N6P7Q4", "y", "127.0.0.1:0", "01HZX3K4M5N6P7Q4", false});
  auto second = serveWebhooks(ctx_, routes, [](const std::string&) { return true; }, nullptr);
  // Of the three addresses only the one with port 0 binds; the taken address and the address
  // without a port fail, and each failure is logged.
  ASSERT_EQ(second->Bound().size(), 1u);
  EXPECT_EQ(Post(second->Bound()[0], "/plugin/01HZX3K4M5N6P7Q4/y", "")->status, 200);
  EXPECT_EQ(logs.CountContaining("webhooks: listening on " + addr_), 0u);
  EXPECT_EQ(logs.CountContaining("webhooks on " + addr_ + ": listen tcp " + addr_ + ": "), 1u);
  EXPECT_EQ(logs.CountContaining("webhooks on nonsense: listen tcp nonsense: missing port in address"), 1u);
  // The message uses the configured listen text, so the first servers and this set each log it
  // once, and the taken address is never logged as listening.
  EXPECT_EQ(logs.CountContaining("webhooks: listening on 127.0.0.1:0"), 2u);
  EXPECT_EQ(logs.CountContaining("webhooks: listening on nonsense"), 0u);
}

}  // namespace
}  // namespace pluginhost

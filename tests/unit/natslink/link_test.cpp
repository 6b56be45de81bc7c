/*
 * Tests the guest link against a running nats-server, with FakeMiddleware answering requests on
 * data.cmd.> at the inbox named in each request's "reply". The helpers Envelope and ReadReply are
 * checked first. The other tests go through ConnectGuest and Request over nats and WebSocket. They
 * cover deadlines, the single wildcard inbox subscription, reported up/down state and metrics,
 * late replies, server permission refusals and outages. Eventually polls for effects that land on
 * other threads.
 */
#include "natslink/link.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "metrics/registry.h"
#include "nats/connection.h"
#include "natslink/responder.h"
#include "natslink/service.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "unit/natslink/fake_middleware.h"

namespace natslink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::NatsServer;

// Envelope sets "reply" to the inbox, replacing one already there, and dumps keys in sorted order.
// A request that is not an object turns into an object holding only the reply.
TEST(LinkTest, EnvelopeAndReplyRules) {
  EXPECT_EQ(Envelope({{"op", "x"}, {"reply", "old"}}, "_INBOX.g.1"), R"({"op":"x","reply":"_INBOX.g.1"})");
  EXPECT_EQ(Envelope({{"z", 1}, {"a", 2}}, "i"), R"({"a":2,"reply":"i","z":1})");
  EXPECT_EQ(Envelope(json::array({1}), "i"), R"({"reply":"i"})");

  struct Case {
    const char* data;
    const char* error;  // empty: success
  };
  // ReadReply fails with "S: " and the error field when that field is present and not null, a
  // string unquoted and anything else dumped. "ok" fails only when exactly false, so "no" passes.
  // A reply that is not an object fails before either rule.
  const Case cases[] = {
      {R"({"error": "revoked"})", "S: revoked"},
      {R"({"error": {"code": 3}})", R"(S: {"code":3})"},
      {R"({"error": null, "x": 1})", ""},
      {R"({"ok": false})", "S failed"},
      {R"({"ok": "no"})", ""},
      {R"({})", ""},
      {R"([1, 2])", "parse reply: reply is not a JSON object"},
      {R"("text")", "parse reply: reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = ReadReply("S", c.data);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << c.data;
    } else {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error().message(), c.error) << c.data;
    }
  }
  // Only the "parse reply: " prefix is checked, since the parser's own text follows it; rfind from
  // position 0 tests for the prefix.
  auto broken = ReadReply("S", "{not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("parse reply: ", 0), 0u) << broken.error().message();
}

TEST(LinkTest, RequestsOverNatsAndWebSocket) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return request.value("answer", std::string(R"({"ok": true})"));
  });
  // Both schemes reach the same server, so the middleware on the nats port answers requests sent
  // over ws too.
  for (const std::string& url : {server.NatsUrl(), server.WsUrl()}) {
    auto link = ConnectGuest(url, 5s);
    ASSERT_TRUE(link) << link.error().message();
    const std::string gid = (*link)->gid();
    EXPECT_EQ(gid.size(), 32u);
    EXPECT_EQ(gid.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto ok = (*link)->Request("data.cmd.a", {{"op", "a"}, {"answer", R"({"value": 42})"}});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ((*ok)["value"], 42);
    auto refused = (*link)->Request("data.cmd.b", {{"answer", R"({"error": "revoked"})"}});
    ASSERT_FALSE(refused);
    // Request puts the subject where ReadReply was given "S", so refusal text starts with the
    // subject.
    EXPECT_EQ(refused.error().message(), "data.cmd.b: revoked");

    const auto seen = middleware.seen();
    ASSERT_GE(seen.size(), 2u);
    // Inboxes are _INBOX.<gid>.<n>, with n counting a link's requests from 1. seen() also keeps
    // requests from the earlier link, so only the last two are checked.
    EXPECT_EQ(seen[seen.size() - 2]["reply"], "_INBOX." + gid + ".1");
    EXPECT_EQ(seen[seen.size() - 1]["reply"], "_INBOX." + gid + ".2");
    EXPECT_EQ(seen[seen.size() - 2]["op"], "a");
    (*link)->Close();
  }
}

TEST(LinkTest, DeadlineEndsTheWait) {
  NatsServer server;
  FakeMiddleware silent(server.NatsUrl(), [](const json&) { return std::string(); });
  // Without a context, Request waits for the link's own timeout, 200 ms here, and ends with the
  // same deadline text as the 100 ms context.
  auto link = ConnectGuest(server.NatsUrl(), 200ms);
  ASSERT_TRUE(link);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto got = (*link)->Request(ctx, "data.cmd.x", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "await reply to data.cmd.x: context deadline exceeded");
  auto without_context = (*link)->Request("data.cmd.x", json::object());
  ASSERT_FALSE(without_context);
  EXPECT_EQ(without_context.error().message(), "await reply to data.cmd.x: context deadline exceeded");

  // A zero timeout falls back to 30 s.
  auto defaulted = ConnectGuest(server.NatsUrl(), base::Duration::zero());
  ASSERT_TRUE(defaulted);
  EXPECT_EQ((*defaulted)->timeout(), 30s);
}

// One wildcard inbox subscription, made as the link connects and kept across
// reconnections, serves every request; a request that ends, answered,
// refused, out of time or cancelled, leaves no waiter behind.
TEST(LinkTest, OneInboxSubscriptionServesEveryRequest) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return request.value("answer", std::string());
  });
  auto link = ConnectGuest(server.NatsUrl(), 5s);
  ASSERT_TRUE(link);
  const std::string name(kGuestConnectionName);
  const std::vector<std::string> inbox = {"_INBOX." + (*link)->gid() + ".*"};
  // SubjectsSettleAt reads the subjects of the connection named kGuestConnectionName once they
  // stop changing. Exactly one wildcard inbox is expected.
  EXPECT_EQ(server.SubjectsSettleAt(name, inbox), inbox) << "subscribed as the link connects";

  // An answered, a refused and a timed-out request must each remove their waiter.
  ASSERT_TRUE((*link)->Request("data.cmd.ok", {{"answer", R"({"ok": true})"}}));
  ASSERT_FALSE((*link)->Request("data.cmd.refused", {{"answer", R"({"ok": false})"}}));
  auto [short_wait, end_short_wait] = base::WithTimeout(base::Context::Background(), 100ms);
  ASSERT_FALSE((*link)->Request(short_wait, "data.cmd.silent", json::object()));
  EXPECT_EQ((*link)->Waiting(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread waiting([&, ctx = ctx] {
    auto got = (*link)->Request(ctx, "data.cmd.silent", json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "await reply to data.cmd.silent: context canceled");
  });
  // Waiting until the request has registered makes cancel() hit a waiting request, not one still
  // being sent.
  EXPECT_TRUE(Eventually([&] { return (*link)->Waiting() == 1; }));
  cancel();
  waiting.join();
  EXPECT_EQ((*link)->Waiting(), 0u);
  EXPECT_EQ(server.SubjectsSettleAt(name, inbox), inbox) << "still the one subscription";

  // After a restart the link must subscribe its inbox again and carry a request.
  server.Stop();
  server.Start();
  EXPECT_EQ(server.SubjectsSettleAt(name, inbox), inbox) << "subscribed again after a reconnection";
  auto after = (*link)->Request("data.cmd.ok", {{"answer", R"({"n": 5})"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)["n"], 5);
}

// What one connection said of its state, in order.
class StateLog {
 public:
  // Each up or down report is recorded under the mutex, and seen() copies under it, so the test
  // can poll while reports arrive.
  StateFunc Func() {
    return [this](bool up) {
      std::lock_guard lock(mu_);
      seen_.push_back(up);
    };
  }
  std::vector<bool> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> seen_;
};

// Returns the value of the first sample in the named family whose first label value matches, or,
// for an empty labels_value, the first unlabelled sample. An absent family or sample reads as 0.
// For example, Sample("connector_request_failures_total", "refused") finds the failure count
// labelled "refused".
double Sample(const std::string& family, const std::string& labels_value) {
  for (const auto& f : metrics::Process().Snapshot()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples) {
      if (labels_value.empty() ? s.labels.empty() : (!s.labels.empty() && s.labels[0].second == labels_value)) {
        return s.value;
      }
    }
  }
  return 0;
}

// The link and the responder say when they can serve and when not, through
// a server stop and restart; the link counts its requests, failures and
// reconnections into the process's registry.
TEST(LinkTest, ConnectionsTellTheirStateAndTheLinkCountsItsWork) {
  metrics::Process().Enable(true);
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return request.value("answer", std::string());
  });
  // The registry is process-wide, so counts are compared with baselines taken before this test's
  // requests.
  const double requests = Sample("connector_requests_total", "refused");
  const double failures = Sample("connector_request_failures_total", "refused");
  const double ok_failures = Sample("connector_request_failures_total", "ok");
  const double reconnects = Sample("connector_link_reconnects_total", "");
  StateLog link_states, responder_states;
  auto link = ConnectGuest(server.NatsUrl(), 5s, link_states.Func());
  ASSERT_TRUE(link);
  auto responder = Connect(server.NatsUrl(), "c-1", [] { return std::string("t"); }, responder_states.Func());
  ASSERT_TRUE(responder);
  EXPECT_TRUE(Eventually([&] { return link_states.seen() == std::vector<bool>{true}; }));
  // Connected, but not yet serving: nothing said until it subscribes.
  EXPECT_TRUE(responder_states.seen().empty());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&, ctx = ctx] {
    (void)(*responder)->Serve(ctx, [](const base::Context&, const std::string&, const json&) {
      return base::Result<json>(json::object());
    });
  });
  EXPECT_TRUE(Eventually([&] { return responder_states.seen() == std::vector<bool>{true}; }));
  EXPECT_EQ(Sample("connector_link_connected", ""), 1);

  ASSERT_TRUE((*link)->Request("data.cmd.ok", {{"answer", R"({"ok": true})"}}));
  ASSERT_FALSE((*link)->Request("data.cmd.refused", {{"answer", R"({"ok": false})"}}));
  ASSERT_FALSE((*link)->Request("data.cmd.refused", {{"answer", R"({"error": "no"})"}}));
  // The two requests to data.cmd.refused, one answered with ok false and one with an error, add 2
  // requests and 2 failures under "refused". The answered data.cmd.ok request adds no failure
  // under "ok".
  EXPECT_EQ(Sample("connector_requests_total", "refused"), requests + 2);
  EXPECT_EQ(Sample("connector_request_failures_total", "refused"), failures + 2);
  EXPECT_EQ(Sample("connector_request_failures_total", "ok"), ok_failures);

  // Stopping the server makes both connections report false and the gauge drop to 0. The restart
  // makes both report true again and counts one reconnection.
  server.Stop();
  EXPECT_TRUE(Eventually([&] { return link_states.seen() == std::vector<bool>{true, false}; }));
  EXPECT_TRUE(Eventually([&] { return responder_states.seen() == std::vector<bool>{true, false}; }));
  EXPECT_EQ(Sample("connector_link_connected", ""), 0);
  server.Start();
  EXPECT_TRUE(Eventually([&] { return link_states.seen() == std::vector<bool>{true, false, true}; }));
  EXPECT_TRUE(
      Eventually([&] { return responder_states.seen() == std::vector<bool>{true, false, true}; }));
  EXPECT_EQ(Sample("connector_link_reconnects_total", ""), reconnects + 1);

  // Serving ends: the responder says so, while its connection stays up.
  cancel();
  serving.join();
  EXPECT_EQ(responder_states.seen(), (std::vector<bool>{true, false, true, false}));
  (*link)->Close();
  // Close reports the link down one last time, for four reports in all.
  EXPECT_EQ(link_states.seen(), (std::vector<bool>{true, false, true, false}));
}

// Replies are routed by subject: a reply to a request that gave up is
// dropped and never taken for another request's reply.
TEST(LinkTest, LateReplyToAnAbandonedRequestIsDropped) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return request.value("answer", std::string());
  });
  auto link = ConnectGuest(server.NatsUrl(), 5s);
  ASSERT_TRUE(link);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // The request has no "answer" field, so the middleware stays silent and the request ends at its
  // 100 ms deadline.
  ASSERT_FALSE((*link)->Request(ctx, "data.cmd.slow", json::object()));
  // The abandoned request's inbox, read from what the middleware received, gets a late reply; the
  // next request must still receive its own.
  const std::string abandoned = middleware.seen().back()["reply"];
  middleware.Send(abandoned, R"({"which": "late"})");
  auto next = (*link)->Request("data.cmd.next", {{"answer", R"({"which": "next"})"}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)["which"], "next");
  EXPECT_EQ((*link)->Waiting(), 0u);
}

// The server refuses one request's publish and keeps the connection: that
// request fails at once with the server's text, the others go on.
TEST(LinkTest, RefusedPublishFailsItsRequestOnly) {
  // The server denies publishing to data.cmd.refused, so that one publish is refused while the
  // connection stays.
  NatsServer server({.config = testing_support::DenyConfig("data.cmd.refused", "nothing.refused"), .strip_tokens = true});
  std::latch release(1);
  FakeMiddleware middleware(server.NatsUrl(), [&](const json& request) {
    // The slow request holds the middleware's handler until release, keeping one request in flight
    // while the refused one is sent.
    if (request.value("op", "") == "slow") release.wait();
    return std::string(R"({"ok": true})");
  });
  testing_support::LogCapture log;
  auto link = ConnectGuest(server.NatsUrl(), 5s);
  ASSERT_TRUE(link);
  std::thread in_flight([&] {
    auto got = (*link)->Request("data.cmd.slow", {{"op", "slow"}});
    EXPECT_TRUE(got) << got.error().message();
  });
  ASSERT_TRUE(Eventually([&] { return middleware.seen().size() == 1; }));
  auto refused = (*link)->Request("data.cmd.refused", json::object());
  // Released only after the refused request has returned, so that request must fail without
  // waiting for the slow one's reply.
  release.count_down();
  in_flight.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(publish data.cmd.refused: nats: Permissions Violation for Publish to "data.cmd.refused")");
  EXPECT_TRUE((*link)->Request("data.cmd.after", json::object()));
  // The refusal is logged once, and nothing is logged as lost, since the connection was kept.
  EXPECT_EQ(log.CountContaining("Permissions Violation"), 1u);
  EXPECT_EQ(log.CountContaining("lost"), 0u);
}

// A server that refuses the link its inbox: requests fail with the
// server's text instead of waiting for replies that cannot come.
TEST(LinkTest, RefusedInboxFailsRequestsWithTheServersText) {
  // Here subscribing to the inbox wildcard is denied, so the link's inbox subscription fails.
  NatsServer server({.config = testing_support::DenyConfig("nothing.refused", "_INBOX.*.*"), .strip_tokens = true});
  FakeMiddleware middleware(server.NatsUrl(), [](const json&) { return std::string(R"({"ok": true})"); });
  auto link = ConnectGuest(server.NatsUrl(), 5s);
  ASSERT_TRUE(link);
  auto got = (*link)->Request("data.cmd.x", json::object());
  ASSERT_FALSE(got);
  // The error names the link's wildcard inbox, _INBOX.<gid>.*.
  EXPECT_EQ(got.error().message(), "subscribe reply: nats: Permissions Violation for Subscription to \"_INBOX." +
                                       (*link)->gid() + ".*\"");
}

TEST(LinkTest, RequestsWhileTheServerIsDownCompleteAfterItIsBack) {
  NatsServer server;
  auto link = ConnectGuest(server.WsUrl(), 20s);
  ASSERT_TRUE(link);
  server.Stop();
  // The requests start only after the link has had 200 ms to see the server gone.
  std::this_thread::sleep_for(200ms);
  std::vector<std::thread> requesters;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    requesters.emplace_back([&, i] {
      auto got = (*link)->Request("data.cmd.held", {{"i", i}});
      if (got && (*got)["i"] == i) ++answered;
    });
  }
  // The middleware waits for the server too, and retries far more often than
  // the link, so it is subscribed by the time the link is back.
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return base::DumpJSON({{"i", request["i"]}});
  });
  // The server comes back after all four requests are waiting; each must get the answer carrying
  // its own i.
  std::this_thread::sleep_for(300ms);
  server.Start();
  for (auto& t : requesters) t.join();
  EXPECT_EQ(answered, 4);
}

TEST(LinkTest, UnreachableServerIsRetriedInTheBackground) {
  const int port = testing_support::FreePort();
  // Nothing listens on the free port, yet ConnectGuest returns a link, and a request ends at the
  // 300 ms link timeout.
  auto link = ConnectGuest("nats://127.0.0.1:" + std::to_string(port), 300ms);
  ASSERT_TRUE(link) << "the first failure is retried, not returned";
  auto got = (*link)->Request("data.cmd.x", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "await reply to data.cmd.x: context deadline exceeded");
}

}  // namespace
}  // namespace natslink

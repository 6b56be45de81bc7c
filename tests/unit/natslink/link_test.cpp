#include "natslink/link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "nats/connection.h"
#include "natslink/service.h"
#include "support/nats_server.h"

namespace natslink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::NatsServer;

TEST(LinkTest, EnvelopeAndReplyRules) {
  EXPECT_EQ(Envelope({{"op", "x"}, {"reply", "old"}}, "_INBOX.g.1"),
            json({{"op", "x"}, {"reply", "_INBOX.g.1"}}));
  EXPECT_EQ(base::DumpJSON(Envelope({{"z", 1}, {"a", 2}}, "i")), R"({"a":2,"reply":"i","z":1})");

  struct Case {
    const char* data;
    const char* error;  // empty: success
  };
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
  auto broken = ReadReply("S", "{not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("parse reply: ", 0), 0u) << broken.error().message();
}

// Plays the middleware: answers each request on its "reply" inbox with what
// `answer` gives for the request, and keeps the requests.
class FakeMiddleware {
 public:
  FakeMiddleware(const std::string& url, std::function<std::string(const json&)> answer)
      : answer_(std::move(answer)) {
    conn_ = std::move(*nats::Connection::Connect(
        {.url = url, .reconnect_wait = 10ms, .retry_on_failed_connect = true}));
    sub_ = std::move(*conn_->Subscribe("data.cmd.>", "", [this](nats::Msg msg) {
      auto request = *base::ParseJSON(msg.data);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(request);
      }
      const std::string reply = answer_(request);
      if (!reply.empty()) (void)conn_->Publish(request["reply"].get<std::string>(), reply);
    }));
    (void)conn_->Flush(5s);
  }
  std::vector<json> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::function<std::string(const json&)> answer_;
  std::unique_ptr<nats::Connection> conn_;
  std::unique_ptr<nats::Subscription> sub_;
  std::mutex mu_;
  std::vector<json> seen_;
};

TEST(LinkTest, RequestsOverNatsAndWebSocket) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return request.value("answer", std::string(R"({"ok": true})"));
  });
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
    EXPECT_EQ(refused.error().message(), "data.cmd.b: revoked");

    const auto seen = middleware.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2]["reply"], "_INBOX." + gid + ".1");
    EXPECT_EQ(seen[seen.size() - 1]["reply"], "_INBOX." + gid + ".2");
    EXPECT_EQ(seen[seen.size() - 2]["op"], "a");
    (*link)->Close();
  }
}

TEST(LinkTest, DeadlineEndsTheWait) {
  NatsServer server;
  FakeMiddleware silent(server.NatsUrl(), [](const json&) { return std::string(); });
  auto link = ConnectGuest(server.NatsUrl(), 200ms);
  ASSERT_TRUE(link);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto got = (*link)->Request(ctx, "data.cmd.x", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "await reply to data.cmd.x: context deadline exceeded");
  auto without_context = (*link)->Request("data.cmd.x", json::object());
  ASSERT_FALSE(without_context);
  EXPECT_EQ(without_context.error().message(), "await reply to data.cmd.x: context deadline exceeded");

  auto defaulted = ConnectGuest(server.NatsUrl(), base::Duration::zero());
  ASSERT_TRUE(defaulted);
  EXPECT_EQ((*defaulted)->timeout(), 30s);
}

// Each request's inbox subscription is gone from the server once the request
// has ended, answered, refused or out of time.
TEST(LinkTest, InboxSubscriptionsEndOnEveryWayOut) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), [](const json& request) {
    return request.value("answer", std::string());
  });
  auto link = ConnectGuest(server.NatsUrl(), 5s);
  ASSERT_TRUE(link);
  const std::string name(kGuestConnectionName);
  const std::vector<std::string> none;

  ASSERT_TRUE((*link)->Request("data.cmd.ok", {{"answer", R"({"ok": true})"}}));
  EXPECT_EQ(server.SubjectsSettleAt(name, none), none);
  ASSERT_FALSE((*link)->Request("data.cmd.refused", {{"answer", R"({"ok": false})"}}));
  EXPECT_EQ(server.SubjectsSettleAt(name, none), none);

  std::thread unanswered([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
    EXPECT_FALSE((*link)->Request(ctx, "data.cmd.silent", json::object()));
  });
  const std::vector<std::string> waiting = {"_INBOX." + (*link)->gid() + ".3"};
  EXPECT_EQ(server.SubjectsSettleAt(name, waiting), waiting) << "the inbox is subscribed while the request waits";
  unanswered.join();
  EXPECT_EQ(server.SubjectsSettleAt(name, none), none);
}

TEST(LinkTest, RequestsWhileTheServerIsDownCompleteAfterItIsBack) {
  NatsServer server;
  auto link = ConnectGuest(server.WsUrl(), 20s);
  ASSERT_TRUE(link);
  server.Stop();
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
  std::this_thread::sleep_for(300ms);
  server.Start();
  for (auto& t : requesters) t.join();
  EXPECT_EQ(answered, 4);
}

TEST(LinkTest, UnreachableServerIsRetriedInTheBackground) {
  const int port = testing_support::FreePort();
  auto link = ConnectGuest("nats://127.0.0.1:" + std::to_string(port), 300ms);
  ASSERT_TRUE(link) << "the first failure is retried, not returned";
  auto got = (*link)->Request("data.cmd.x", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "await reply to data.cmd.x: context deadline exceeded");
}

}  // namespace
}  // namespace natslink

#include "natslink/responder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "nats/connection.h"
#include "support/nats_server.h"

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

}  // namespace
}  // namespace natslink

// The gate as a real Python plugin meets it: installed as the handler of the
// plugin's instance, answering `vorn/http` over the plugin's channel.
#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "base/base64.h"
#include "base/sha256.h"
#include "egress/http_gate.h"
#include "plugin/instance.h"
#include "unit/egress/gate_test_util.h"
#include "unit/egress/http_test_server.h"
#include "unit/plugin/runtime_util.h"

namespace egress {
namespace {

using nlohmann::json;
using testing::HostRule;
using testing::HttpTestServer;
using testing::Reply;
using testing::SeenRequest;

// The integrator passes the gate's handler to the instance as it is.
static_assert(std::is_same_v<MethodHandler, plugin::Handler>);

constexpr std::size_t kLimit = 32 << 20;

// Every byte value, four times over: not valid UTF-8.
std::string BinaryBody() {
  std::string out;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
  }
  return out;
}

Reply Route(const SeenRequest& req) {
  if (req.target == "/api/moved") {
    return Reply{.status = 302, .headers = {{"Location", "/api/target"}}, .body = ""};
  }
  if (req.target == "/api/big") return Reply{.body = std::string(kLimit, 'a')};
  if (req.target == "/api/bigger") return Reply{.body = std::string(kLimit + 1, 'a')};
  if (req.target == "/api/binary") {
    return Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = BinaryBody()};
  }
  if (req.target == "/api/slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return Reply{.body = "ok"};
}

class GatePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    gate_ = NewHTTPGate({HostRule(host, {}, {"/api/"}), HostRule(host, {"GET"}, {"/ro/"})},
                        {{"basic", {.kind = "basic", .username = "svc", .password = "pw:1"}},
                         {"named", {.kind = "header", .header = "x-api-key", .token = "key-1"}},
                         {"unnamed", {.kind = "header", .token = "raw-1"}},
                         {"bearer", {.kind = "bearer", .token = "tok-1"}},
                         {"other", {.kind = "", .token = "tok-2"}}},
                        nullptr);
    plugin::InstanceConfig cfg;
    cfg.guid = "01HZX5QJ7M9T2K4B";
    cfg.slug = "gate";
    cfg.spec = plugin::testing::PythonSpec("gate_client.py");
    cfg.call_timeout = std::chrono::seconds(60);
    instance_ = std::make_unique<plugin::Instance>(plugin::Starter{}, gate_->Handler(), cfg);
    auto started = instance_->Start(base::Context::Background());
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override {
    instance_->Stop();
    gate_->Stop();
  }

  // What the plugin made of one `vorn/http` request.
  json Fetch(json request) {
    request["url"] = server_.Origin() + request["url"].get<std::string>();
    auto got = instance_->CallTool(base::Context::Background(), "fetch", {{"request", request}});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : json();
  }

  HttpTestServer server_{Route};
  std::shared_ptr<HTTPGate> gate_;
  std::unique_ptr<plugin::Instance> instance_;
};

TEST_F(GatePluginTest, CredentialsReplaceThePluginsOwn) {
  const json own = {{"Authorization", "Bearer plugin-own"}, {"X-Api-Key", "plugin-key"}};
  struct Case {
    std::string credential, authorization, api_key;
  };
  const std::vector<Case> cases = {
      {"basic", "Basic " + base::Base64Encode("svc:pw:1"), "plugin-key"},
      {"named", "(absent)", "key-1"},
      {"unnamed", "raw-1", "plugin-key"},
      {"bearer", "Bearer tok-1", "plugin-key"},
      {"other", "Bearer tok-2", "plugin-key"},
      {"", "(absent)", "plugin-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credential);
    const json got = Fetch({{"credential", c.credential}, {"url", "/api/x"}, {"headers", own}});
    EXPECT_EQ(got["status"], 200) << got;
    const SeenRequest seen = server_.Requests().back();
    EXPECT_EQ(seen.Header("authorization"), c.authorization);
    EXPECT_EQ(seen.Header("x-api-key"), c.api_key);
  }
  // Lower-case spelling does not get the plugin's own through either.
  Fetch({{"url", "/api/x"}, {"headers", {{"authorization", "Basic cGx1Z2luOm93bg=="}}}});
  EXPECT_EQ(server_.Requests().back().Header("authorization"), "(absent)");
}

TEST_F(GatePluginTest, RefusalsRedirectsAndBodies) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  auto error = [](const json& got) {
    return got.value("error", json::object()).value("message", "");
  };
  EXPECT_EQ(error(Fetch({{"method", "POST"}, {"url", "/ro/x"}})),
            "vorn/http: POST is not permitted on " + host);
  EXPECT_EQ(error(Fetch({{"url", "/etc/passwd"}})),
            "vorn/http: path /etc/passwd is outside what this instance may call");
  EXPECT_EQ(error(Fetch({{"credential", "nope"}, {"url", "/api/x"}})),
            "vorn/http: no credential named \"nope\" is configured");
  EXPECT_EQ(server_.Requests().size(), 0u);

  const json moved = Fetch({{"url", "/api/moved"}});
  EXPECT_EQ(moved["status"], 302);
  EXPECT_EQ(moved["headers"]["Location"], "/api/target");
  ASSERT_EQ(server_.Requests().size(), 1u);  // not followed

  const json big = Fetch({{"url", "/api/big"}});
  EXPECT_EQ(big["status"], 200);
  EXPECT_EQ(big["body_len"], kLimit);
  EXPECT_EQ(big["body_sha256"], base::Sha256Hex(std::string(kLimit, 'a')));
  EXPECT_EQ(error(Fetch({{"url", "/api/bigger"}})),
            "vorn/http: response is larger than the 33554432 byte limit");

  const json binary = Fetch({{"url", "/api/binary"}, {"binary", true}});
  EXPECT_EQ(binary["status"], 200);
  EXPECT_EQ(binary["text_body_empty"], true);
  EXPECT_EQ(binary["body_len"], 1024);
  EXPECT_EQ(binary["body_sha256"], base::Sha256Hex(BinaryBody()));
  // As text, the bytes that are not UTF-8 do not arrive as they were.
  const json text = Fetch({{"url", "/api/binary"}});
  EXPECT_EQ(text["text_body_empty"], false);
  EXPECT_NE(text["body_sha256"], base::Sha256Hex(BinaryBody()));
}

TEST_F(GatePluginTest, ConcurrentRequestsOfOnePlugin) {
  json requests = json::array();
  for (int i = 0; i < 24; ++i) {
    requests.push_back({{"url", server_.Origin() + "/api/slow"}, {"credential", "bearer"}});
  }
  auto got =
      instance_->CallTool(base::Context::Background(), "fetch_many", {{"requests", requests}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 24u);
  for (const json& one : *got) EXPECT_EQ(one["status"], 200) << one;
  EXPECT_EQ(server_.Requests().size(), 24u);
  EXPECT_GT(server_.MostAtOnce(), 1);
  EXPECT_LE(server_.MostAtOnce(), 8);  // the gate's limit of requests in flight
  EXPECT_LE(server_.Connections(), 8);
}

}  // namespace
}  // namespace egress

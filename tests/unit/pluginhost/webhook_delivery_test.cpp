/*
 * Runs a real webhook listener in front of a running "watcher" instance whose manifest asks for
 * deliver mode, and passes each callback through deliverCallback into a strict middleware double.
 * The tests check what the plugin records of each callback, which of its events are forwarded and
 * in what order, the HTTP status the sender gets, the log lines and the watermark. A second
 * instance is configured but never started, so its callbacks show the path taken when an instance
 * is down. pollable is checked against instances that are running, stopped, unknown, disabled, or
 * whose plugin does not poll.
 */
#include "pluginhost/webhook_delivery.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "host_fixture.h"
#include "support/http_client.h"
#include "middleware_double.h"
#include "plugin_files.h"
#include "pluginhost/manager.h"
#include "pluginhost/watermark.h"
#include "pluginhost/webhook_server.h"
#include "support/log_capture.h"

namespace pluginhost {
namespace {

using nlohmann::json;
using pluginhost_test::HostFixture;
using pluginhost_test::ReadLines;
using pluginhost_test::kFirstId;
using pluginhost_test::kSecondId;
using testing_support::Post;

constexpr char kSecret[] = "hook-s3cret";

// A watcher instance in deliver mode behind real listeners, delivering
// into a strict middleware double.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each plugin runs under its own user, so without the privileges to switch users and change
    // ownership every test here is skipped.
    if (!pluginhost_test::CanIsolate())
      GTEST_SKIP() << "plugins run under users of their own: needs root or CAP_SETUID, CAP_SETGID and CAP_CHOWN";
    host_.Install("watcher", "1.0.0", "webhook: deliver\n");
    cfg_.webhooks.listen = "127.0.0.1:0";
    // The second instance is configured but not started: it is down.
    cfg_.plugins = {Hooked(kFirstId, "hook")};
    host_.manager().Sync(cfg_);
    // Sync has already run without this entry, so the second instance is configured but has no
    // running process.
    cfg_.plugins.push_back(Hooked(kSecondId, "gone"));
    saveInstanceWatermark(host_.state_dir(), kFirstId, "2026-03-01T10:00:00Z");
    const std::vector<webhookRoute> routes = pluginWebhookRoutes(cfg_, &host_.manager());
    // Both routes come out in deliver mode from the installed manifest, including the one for the
    // instance that is down.
    ASSERT_TRUE(routes.at(0).deliver && routes.at(1).deliver);
    servers_ = serveWebhooks(
        base::Context::Background(), routes, [](const std::string&) { return true; },
        [this](const base::Context& ctx, const std::string& id, const json& headers,
               const std::string& body) {
          // Each callback received is handed to deliverCallback together with the fixture's config
          // and manager, so changes a test makes to cfg_ and to the manager's state apply to later
          // callbacks.
          return deliverCallback(ctx, mw_, &host_.manager(), cfg_, "tok-1", "v0.7.4", id, headers, body);
        });
    addr_ = servers_->Bound().at(0);
    // Capture starts only after setup, so log lines from installing and starting the plugin are
    // not counted.
    logs_.emplace();
  }

  static config::PluginInstance Hooked(const std::string& id, const std::string& slug) {
    return {.id = id, .plugin = "watcher", .version = "1.0.0", .slug = slug,
            .webhook = true, .webhook_secret = kSecret};
  }

  // Posts to the route whose last path segment is the secret. A status of 0 stands for no reply at
  // all, so a dropped connection fails a status comparison instead of throwing.
  int Send(const std::string& body, const std::string& id = kFirstId) {
    auto reply = Post(addr_, "/plugin/" + id + "/" + kSecret, body,
                      {{"X-GitHub-Event", "issue_comment"}, {"Content-Type", "application/json"},
                       {"X-Request-Id", "not carried"}});
    return reply ? reply->status : 0;
  }
  // Each line of this file is one callback the plugin received, with the headers and body it saw.
  std::vector<json> Calls() { return ReadLines(host_.InstanceDir(kFirstId) + "/webhooks.jsonl"); }
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    // Drops a fixed 20-character prefix and the final character from each captured line, so the
    // expectations below can be written without them.
    for (const std::string& line : logs_->Lines()) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  HostFixture host_;
  config::Config cfg_;
  pluginhost_test::MiddlewareDouble mw_;
  std::unique_ptr<WebhookServers> servers_;
  std::optional<testing_support::LogCapture> logs_;  // from the first callback on
  std::string addr_;
};

json Ev(const std::string& id, const std::string& action = "task") {
  return {{"id", id}, {"at", "2026-01-01T00:00:00Z"}, {"body", "go"}, {"action", action},
          {"extra", {{"issue", "OPS-3"}}}};
}

TEST_F(DeliveryTest, ThePluginGetsTheCallbackAndItsEventsAreForwardedBeforeTheAnswer) {
  const std::string body = json{{"events", {Ev("W1"), Ev("W2", "nap")}}}.dump();
  ASSERT_EQ(Send(body), 200);
  // Answered only after forwarding: the middleware has the event already.
  EXPECT_EQ(mw_.Forwarded(), (std::vector<std::string>{"W1"}));
  EXPECT_EQ(mw_.Sent("connector_event").at(0)["integration"], kFirstId);
  const std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Only the event header and Content-Type reach the plugin, with the event header's name
  // case-normalised; X-Request-Id is dropped.
  EXPECT_EQ(calls[0], (json{{"headers", {{"X-Github-Event", "issue_comment"},
                                         {"Content-Type", "application/json"}}},
                            {"body", body}}));
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "plugin hook: event W2 asks for \"nap\", which is not an action we run (skipped)",
                          "plugin hook: 1 request(s) from a callback"}));
  // Callback events leave the watermark alone.
  EXPECT_EQ(base::ReadFile(instanceWatermarkPath(host_.state_dir(), kFirstId)).value(),
            "2026-03-01T10:00:00Z");

  // Bytes that are not UTF-8 reach the plugin as the replacement character.
  ASSERT_EQ(Send("caf\xe9!"), 200);
  // 0xE9 on its own is not valid UTF-8, so it arrives as the three bytes of U+FFFD.
  EXPECT_EQ(Calls().back()["body"], "caf\xef\xbf\xbd!");
}

// The sender is told to deliver again whenever the callback went nowhere.
TEST_F(DeliveryTest, ACallbackThatWentNowhereIsAnswered503) {
  EXPECT_EQ(Send("refuse"), 503);
  EXPECT_EQ(Logged().back(), "plugin hook: callback refused: the callback was refused");

  mw_.RefuseEvents({"W1"});
  EXPECT_EQ(Send(json{{"events", {Ev("W1"), Ev("W2")}}}.dump()), 503);
  EXPECT_EQ(Logged().back(), "plugin hook: report W1: data.cmd.connector_event: event W1 refused");
  // Forwarding stops at the first refused event; W2 is never sent.
  EXPECT_EQ(mw_.Sent("connector_event").size(), 1u) << "W2 was sent after W1 failed";

  EXPECT_EQ(Send("{}", kSecondId), 503);
  EXPECT_EQ(Logged().back(), "plugin gone: callback arrived while the connection is down");

  // A disabled instance keeps its route; its callbacks are dropped silently.
  const std::size_t logged = Logged().size();
  cfg_.plugins[0].enabled = false;
  host_.manager().Sync(cfg_);
  EXPECT_EQ(Send("{}"), 503);
  EXPECT_EQ(Logged().size(), logged);
  // The count is still the two callbacks recorded before the instance was disabled, so the
  // disabled instance's plugin never saw the last one.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(DeliveryTest, OnlyRunningInstancesThatPollCanBeWoken) {
  // True only for an instance that is configured, enabled, running and whose plugin polls. A null
  // manager, a stopped or unknown instance, a plugin without polling, or a disabled entry each
  // give false.
  EXPECT_TRUE(pollable(&host_.manager(), cfg_, kFirstId));
  EXPECT_FALSE(pollable(&host_.manager(), cfg_, kSecondId));  // not running
  EXPECT_FALSE(pollable(&host_.manager(), cfg_, "01HZX3K4M5N6P7QZ"));  // not configured
  EXPECT_FALSE(pollable(nullptr, cfg_, kFirstId));
  config::Config tools;
  tools.plugins = {HostFixture::Entry("01HZX3K4M5N6P7QB", "tools")};  // no vorn/poll
  host_.manager().Sync(tools);
  EXPECT_FALSE(pollable(&host_.manager(), tools, "01HZX3K4M5N6P7QB"));
  cfg_.plugins[0].enabled = false;
  EXPECT_FALSE(pollable(&host_.manager(), cfg_, kFirstId));
}

}  // namespace
}  // namespace pluginhost

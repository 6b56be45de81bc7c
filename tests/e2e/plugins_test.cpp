// Tool calls end to end: the middleware calls a signed Python plugin through
// `connector run` (the real binary), over a real nats-server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

// The instance id of the "tools" entry in the configuration. The report is later checked to carry
// it.
constexpr char kId[] = "01HZX3K4M5N6P7Q8";
// The token handed to the plugin through the environment. The test ends by checking that it
// appears neither in stderr nor in any payload the middleware received.
constexpr char kPluginSecret[] = "plugin-secret-Zq81x";

class PluginsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-plugins", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    // Plugins run as users of their own: they must reach their bundle.
    ::chmod(dir_.path().c_str(), 0755);
    // The configuration must exist before `pair` reads it. The bundle is installed after pairing,
    // into the same state directory, signed with key_.
    WriteConfig("hi", "acme/api");
    auto paired =
        RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-plugins"}, Env());
    ASSERT_EQ(paired.exit_code, 0) << paired.err;
    cid_ = identity::Load(dir_.File("state")).value().connector_id;
    installed_ = bundle_test::InstallHosted(dir_.File("state"), key_, scratch_, CONNECTOR_PLUGIN_FIXTURES);
  }

  // The trusted-keys variable carries the public half of key_, the key that signed the installed
  // bundle.
  std::map<std::string, std::string> Env() const {
    // The system's interpreters, as a service sees them.
    return {{"E2E_PLUGIN_TOKEN", kPluginSecret},
            {"VORN_TRUSTED_KEYS", key_.Public()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  // Two entries of the same hosted plugin: "tools" with a greeting and a credential, and "spare"
  // with neither.
  void WriteConfig(const std::string& greeting, const std::string& repos) {
    const std::string text = "middleware_url: " + server_.WsUrl() +
                             "\nstate_dir: " + dir_.File("state") +
                             "\nproviders:\n"
                             "    - kind: gitea\n"
                             "      base_url: https://git.example\n"
                             "      repos: [" +
                             repos +
                             "]\n"
                             "      token_env: E2E_PLUGIN_TOKEN\n"
                             "plugins:\n"
                             "    - id: " +
                             kId +
                             "\n"
                             "      plugin: hosted\n"
                             "      version: 1.0.0\n"
                             "      slug: tools\n"
                             "      config:\n"
                             "          greeting: " +
                             greeting +
                             "\n"
                             "      credentials:\n"
                             "          - name: api\n"
                             "            kind: bearer\n"
                             "            token_env: E2E_PLUGIN_TOKEN\n"
                             "    - id: 01HZX3K4M5N6P7Q9\n"
                             "      plugin: hosted\n"
                             "      version: 1.0.0\n"
                             "      slug: spare\n";
    // The text is written under another name and renamed over config_. On the same filesystem a
    // rename replaces the file in one step, so a running connector never reads half a file.
    const std::string tmp = dir_.Write("c.yaml.new", text);
    ASSERT_EQ(::rename(tmp.c_str(), config_.c_str()), 0);
  }

  // The middleware's call of a tool; the reply object.
  nlohmann::json Call(const nlohmann::json& params) {
    auto reply = mw_->Call(cid_, "mcp/call", params);
    EXPECT_TRUE(reply) << reply.error().message();
    // A failed call yields a null json, on which lookups find nothing.
    return reply.value_or(nullptr);
  }

  bool WaitForReport(const std::function<bool(const nlohmann::json&)>& holds) {
    // Polls for up to 400 × 50 ms, which is 20 s.
    for (int i = 0; i < 400; ++i) {
      for (const auto& r : mw_->PayloadsFor("connector_report")) {
        if (holds(r)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_, scratch_;
  // Declared after dir_, so the directory exists when the path is built.
  const std::string config_ = dir_.File("c.yaml");
  bundle_test::TestKey key_;
  bundle::Installed installed_;
  std::string cid_;
};

TEST_F(PluginsE2E, TheMiddlewareCallsAPluginsTools) {
  // The test is skipped unless it runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "plugins run under users of their own: run as root";
  auto run = std::make_unique<Child>(
      std::vector<std::string>{CONNECTOR_BINARY, "run", "--config", config_}, Env());
  ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + cid_ + ".>", 30s));

  // The line comes as the responder starts; its subscription follows.
  auto list_reply = mw_->Call(cid_, "mcp/list", nlohmann::json::object());
  for (int i = 0; i < 100 && !list_reply; ++i) {
    std::this_thread::sleep_for(50ms);
    list_reply = mw_->Call(cid_, "mcp/list", nlohmann::json::object());
  }
  ASSERT_TRUE(list_reply) << list_reply.error().message();
  const nlohmann::json listed = *list_reply;
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  // Two instances come back, "spare" first, so "tools" is at index 1.
  ASSERT_EQ(listed["result"]["instances"].size(), 2u) << listed.dump();
  const nlohmann::json& inst = listed["result"]["instances"][1];  // by slug: spare, tools
  EXPECT_EQ(inst["slug"], "tools");
  EXPECT_EQ(inst["status"], "running") << inst.dump();
  ASSERT_EQ(inst["tools"].size(), 6u);
  EXPECT_EQ(inst["tools"][1]["name"], "look");
  EXPECT_EQ(inst["tools"][1]["vision"], true);
  EXPECT_EQ(inst["tools"][2]["read_only"], false);

  const nlohmann::json who = Call({{"slug", "tools"}, {"tool", "whoami"}, {"call_id", "who-1"}});
  ASSERT_EQ(who["ok"], true) << who.dump();
  // The test expects the plugin's whoami tool to report uid 61000.
  EXPECT_EQ(who["result"]["uid"], 61000);

  const nlohmann::json echoed =
      Call({{"slug", "tools"}, {"tool", "echo"}, {"arguments", {{"q", 1}}}, {"call_id", "echo-1"}});
  // The greeting from the configuration reaches the plugin's answer unchanged.
  EXPECT_EQ(echoed["result"], (nlohmann::json{{"echo", {{"q", 1}}}, {"greeting", "hi"}}));
  // A provider change reports at once; the report carries the calls.
  WriteConfig("hi", "acme/api, acme/web");
  ASSERT_TRUE(WaitForReport([](const nlohmann::json& r) {
    if (!r.contains("tool_calls")) return false;
    for (const auto& c : r["tool_calls"]) {
      if (c["call_id"] == "echo-1" && c["tool"] == "echo" && c["instance"] == "tools") return true;
    }
    return false;
  }));
  // The newest report, after the waiting above, includes the echo call. The plugin list names the
  // bundle's digest as installed.
  const nlohmann::json report = mw_->PayloadsFor("connector_report").back();
  EXPECT_EQ(report["instances"][1]["id"], kId);
  EXPECT_EQ(
      report["plugins"],
      (nlohmann::json{{{"name", "hosted"}, {"version", "1.0.0"}, {"digest", installed_.digest}}}));

  // A connection nobody called yet takes 120 calls in a whole clock minute,
  // the refusal of a write tool to a stage that may only read among them.
  // Started early in a minute, so that all of them fall into it.
  const auto now = std::chrono::system_clock::now();
  // Worked example: at 12:00:45, into_minute is 45 s, which is more than 40 s. The test sleeps 16
  // s and starts at 12:01:01.
  const auto into_minute = now - std::chrono::floor<std::chrono::minutes>(now);
  if (into_minute > 40s) std::this_thread::sleep_for(61s - into_minute);
  // The refused write is call 1 of 120. The loop adds 119 echoes, for i from 1 to 119, to reach
  // 120. Call 121 is refused, while "tools" is still served, since the limit is per connection.
  EXPECT_EQ(Call({{"slug", "spare"}, {"tool", "write"}, {"read_only_only", true}})["error"],
            "write is not a read-only tool and this stage may only read");
  for (int i = 1; i < 120; ++i)
    ASSERT_EQ(Call({{"slug", "spare"}, {"tool", "echo"}})["ok"], true) << i;
  EXPECT_EQ(Call({{"slug", "spare"}, {"tool", "echo"}})["error"],
            "connection \"spare\" is being called more than 120 times a minute; slow down "
            "rather than dropping calls");
  EXPECT_EQ(Call({{"slug", "tools"}, {"tool", "echo"}})["ok"], true);

  // A file of the installed bundle edited on disk: the next start refuses it.
  std::ofstream(installed_.dir + "/main.py", std::ios::app) << "\n# edited\n";
  WriteConfig("changed", "acme/api, acme/web");
  bool failed = false;
  // Polls for up to 200 × 50 ms, which is 10 s, until "tools" shows as failed with the
  // modification error.
  for (int i = 0; i < 200 && !failed; ++i) {
    std::this_thread::sleep_for(50ms);
    const nlohmann::json l = mw_->Call(cid_, "mcp/list", nlohmann::json::object()).value();
    // While it is being replaced, an instance is briefly in no list.
    for (const nlohmann::json& inst : l["result"]["instances"]) {
      failed = failed || (inst["slug"] == "tools" && inst["status"] == "failed" &&
                          inst["last_error"].get<std::string>().find(
                              "has been modified since it was installed") != std::string::npos);
    }
  }
  // Stops the connector. The test expects exit code 0 and the plugin secret absent from stderr and
  // from every payload received.
  run->Signal(SIGTERM);
  const auto ended = run->Wait(10s);
  EXPECT_TRUE(failed) << ended.err;
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.err.find(kPluginSecret), std::string::npos);
  for (const auto& r : mw_->received())
    EXPECT_EQ(r.payload.dump().find(kPluginSecret), std::string::npos);
}

}  // namespace

// Plugin events, webhooks and reply jobs end to end: `connector run` (the
// real binary) hosting the watcher plugin, over a real nats-server and the
// development middleware.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"
#include "support/http_client.h"
#include "unit/pluginhost/plugin_files.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluginhost_test::ReadLines;
using pluginhost_test::WriteFileFor;
using testing_support::Child;
using testing_support::HttpConnection;
using testing_support::NatsServer;
using testing_support::Post;
using testing_support::RunProgram;
using testing_support::TempDir;

constexpr char kDesk[] = "01HZX3K4M5N6P7Q8";  // wake mode
constexpr char kHook[] = "01HZX3K4M5N6P7Q9";  // deliver mode
constexpr char kSecret[] = "e2e-hook-s3cret";

// The issue key sits under extra and returns as issue_key "OPS-<id>" in the forwarded payload. The
// action defaults to "ask".
json Ev(const std::string& id, const std::string& at, const std::string& action = "ask") {
  return {{"id", id}, {"at", at}, {"title", "About " + id}, {"body", "Please " + id},
          {"action", action}, {"author", "ann"}, {"url", "https://tracker/" + id},
          {"extra", {{"issue", "OPS-" + id}}}};
}

// holds is checked every 50 ms. The helper returns true as soon as it holds, and false once a
// failed check comes after the limit.
bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root the whole fixture is skipped before any middleware or pairing starts.
    if (::geteuid() != 0) GTEST_SKIP() << "plugins run under users of their own: run as root";
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-events", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    ::chmod(dir_.path().c_str(), 0755);  // plugins must reach their bundles
    port_ = testing_support::FreePort();
    WriteConfig(port_);
    // The run started later needs this pairing, made with the code passed to Start.
    auto paired = RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-events"}, Env());
    ASSERT_EQ(paired.exit_code, 0) << paired.err;
    std::filesystem::create_directories(dir_.File("state/plugins"));
    Install("1.0.0", "webhook: wake\n");
    Install("2.0.0", "webhook: deliver\n");
  }

  void Install(const std::string& version, const std::string& mode) {
    const std::string fixtures = CONNECTOR_PLUGIN_FIXTURES;
    std::string manifest = base::ReadFile(fixtures + "/watcher/manifest.yaml").value();
    // Only the first "1.0.0" in the fixture manifest is replaced. The mode line appended after it
    // decides how the instance's webhook behaves.
    manifest.replace(manifest.find("1.0.0"), 5, version);
    bundle_test::InstallSigned(
        dir_.File("state/plugins"), key_,
        bundle_test::PackFiles(scratch_, {{"manifest.yaml", scratch_.Write("m-" + version, manifest + mode)},
                                          {"main.py", fixtures + "/watcher/main.py"},
                                          {"rpclib.py", fixtures + "/rpclib.py"}}));
  }

  std::map<std::string, std::string> Env() const {
    // A fixed PATH keeps the children's program lookup the same from run to run.
    return {{"VORN_TRUSTED_KEYS", key_.Public()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  // Both instances run watcher behind webhooks with the same secret: desk on 1.0.0 in wake mode,
  // hook on 2.0.0 in deliver mode.
  void WriteConfig(int port) {
    std::string text = "middleware_url: " + server_.WsUrl() + "\nstate_dir: " + dir_.File("state") +
                       "\nproviders: []\nwebhooks:\n    listen: 127.0.0.1:" + std::to_string(port) +
                       "\nplugins:\n";
    for (const auto& [id, slug, version] :
         {std::tuple{kDesk, "desk", "1.0.0"}, std::tuple{kHook, "hook", "2.0.0"}}) {
      text += std::string("    - id: ") + id + "\n      plugin: watcher\n      version: " + version +
              "\n      slug: " + slug + "\n      dev_project: DP-1\n      webhook: true\n"
              "      webhook_secret: " + kSecret + "\n";
    }
    const std::string tmp = dir_.Write("c.yaml.new", text);
    // The text is written to a side file and renamed over the config. A running connector that
    // reloads it therefore sees either the old text or the new one.
    ASSERT_EQ(::rename(tmp.c_str(), config_.c_str()), 0);
  }

  std::unique_ptr<Child> StartRun() {
    auto run = std::make_unique<Child>(std::vector<std::string>{CONNECTOR_BINARY, "run", "--config", config_},
                                       Env());
    // The listening line shows the config was read and the webhook listener bound, within 30 s.
    EXPECT_TRUE(run->WaitForErr("webhooks: listening on 127.0.0.1:" + std::to_string(port_), 30s));
    return run;
  }
  void Stop(std::unique_ptr<Child>& run) {
    run->Signal(SIGTERM);
    const auto ended = run->Wait(15s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    // stderr is kept so tests can check log lines after the process has ended.
    last_err_ = ended.err;
    run.reset();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The secret is the last path segment. A different segment gets 403, as the deliver test checks.
  std::string Path(const std::string& id) const { return "/plugin/" + id + "/" + kSecret; }
  std::string InstanceFile(const std::string& id, const std::string& name) {
    return dir_.File("state/instances/" + id + "/" + name);
  }
  // The result is "" while the plugin has no watermark file.
  std::string Mark() { return base::ReadFile(InstanceFile(kDesk, "watermark")).value_or(""); }
  std::vector<std::string> Forwarded() {
    std::vector<std::string> ids;
    // Event ids are listed in arrival order, repeats included.
    for (const json& p : mw_->PayloadsFor("connector_event")) ids.push_back(p.value("event_id", ""));
    return ids;
  }
  // The webhook of `id` wakes its instance; the loop then polls it.
  void Wake(const std::string& id) {
    auto reply = Post(Address(), Path(id), "{}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }

  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  // Members start in declaration order, so callout_ exists before the server is built from its
  // config, and dir_ before config_.
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_, scratch_;
  const std::string config_ = dir_.File("c.yaml");
  bundle_test::TestKey key_;
  int port_ = 0;
  std::string last_err_;
};

TEST_F(EventsE2E, PolledEventsReachTheMiddlewareBehindAWatermarkThatSurvivesARestart) {
  // The outside system and the watermark, ready before the first start.
  std::filesystem::create_directories(InstanceFile(kDesk, ""));
  std::ofstream(InstanceFile(kDesk, "watermark")) << "2026-03-01T10:00:00Z";
  // E2's action "Ask" differs in case from "ask" and is skipped. E4 falls between E2 and E3 in
  // time.
  WriteFileFor(InstanceFile(kDesk, "events.json"),
               json::array({Ev("E1", "2026-03-01T10:00:01Z"), Ev("E2", "2026-03-01T10:00:02Z", "Ask"),
                            Ev("E3", "2026-03-01T10:00:03Z"), Ev("E4", "2026-03-01T10:00:02.5Z")})
                   .dump());
  mw_->RefuseEvents({"E3"});
  auto run = StartRun();
  Wake(kDesk);
  ASSERT_TRUE(run->WaitForErr("plugin desk: 1 request(s) forwarded"));
  EXPECT_EQ(Forwarded(), (std::vector<std::string>{"E1", "E3"}));  // E3 refused, E4 not sent
  // Over E1 and the skipped E2, up to the earliest event still to come (E4).
  EXPECT_TRUE(Eventually([&] { return Mark() == "2026-03-01T10:00:02Z"; })) << Mark();
  json e1 = mw_->PayloadsFor("connector_event").at(0);
  e1.erase("reply");
  const auto cid_token = e1["token"];
  // reply is dropped and token copied from the payload itself, so the rest is compared exactly.
  EXPECT_EQ(e1, (json{{"op", "connector_event"}, {"token", cid_token}, {"version", "v0.7.4"},
                      {"source", "watcher"}, {"integration", kDesk}, {"dev_project", "DP-1"},
                      {"event_id", "E1"}, {"issue_key", "OPS-E1"}, {"summary", "About E1"},
                      {"author", "ann"}, {"trigger", ""}, {"action", "ask"}, {"instruction", "Please E1"},
                      {"url", "https://tracker/E1"}, {"at", "2026-03-01T10:00:01Z"}, {"context", "issue"},
                      {"repo", ""}, {"ref", ""}}));

  // The refused event and the one behind it are asked for again.
  mw_->RefuseEvents({});
  Wake(kDesk);
  EXPECT_TRUE(Eventually([&] { return Forwarded().size() == 4; }));
  EXPECT_EQ(Forwarded(), (std::vector<std::string>{"E1", "E3", "E3", "E4"}));
  EXPECT_TRUE(Eventually([&] { return Mark() == "2026-03-01T10:00:03Z"; })) << Mark();
  Stop(run);
  EXPECT_NE(last_err_.find("plugin desk: event E2 asks for \"Ask\", which is not an action we run (skipped)"),
            std::string::npos);
  EXPECT_NE(last_err_.find("plugin desk: report E3: data.cmd.connector_event: event refused"), std::string::npos)
      << last_err_;

  // A new start keeps the watermark: only the newer event comes.
  EXPECT_EQ(Mark(), "2026-03-01T10:00:03Z");
  // E1 is older than the kept watermark and must not be sent again. Only E5 takes the count from 4
  // to 5.
  WriteFileFor(InstanceFile(kDesk, "events.json"),
               json::array({Ev("E1", "2026-03-01T10:00:01Z"), Ev("E5", "2026-03-01T10:00:05Z")}).dump());
  run = StartRun();
  Wake(kDesk);
  EXPECT_TRUE(Eventually([&] { return Forwarded().size() == 5; }));
  EXPECT_EQ(Forwarded().back(), "E5");
  const std::vector<json> polls = ReadLines(InstanceFile(kDesk, "polls.jsonl"));
  // The poll after the restart asked from the watermark kept on disk.
  EXPECT_EQ(polls.back(), "2026-03-01T10:00:03Z");
  Stop(run);
  EXPECT_EQ(Forwarded().size(), 5u);
}

TEST_F(EventsE2E, DeliverModeForwardsBeforeAnsweringAndAReloadMovesTheListener) {
  auto run = StartRun();
  const json body = {{"events", json::array({Ev("H1", "2026-03-01T10:00:00Z")})}};
  // Only the first two headers are expected in webhooks.jsonl. X-Other must not be passed to the
  // plugin.
  auto reply = Post(Address(), Path(kHook), body.dump(),
                    {{"X-Gitea-Event", "issue_comment"}, {"User-Agent", "Gitea"}, {"X-Other", "x"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // The answer came after the event went to the middleware.
  EXPECT_EQ(Forwarded(), (std::vector<std::string>{"H1"}));
  EXPECT_EQ(ReadLines(InstanceFile(kHook, "webhooks.jsonl")).at(0),
            (json{{"headers", {{"X-Gitea-Event", "issue_comment"}, {"User-Agent", "Gitea"}}},
                  {"body", body.dump()}}));
  // A body the plugin refuses answers 503, and the log records the callback as refused.
  EXPECT_EQ(Post(Address(), Path(kHook), "refuse")->status, 503);
  EXPECT_EQ(Post(Address(), "/plugin/" + std::string(kHook) + "/guess", "{}")->status, 403);

  // A new listen address: the old one closes, the new one answers.
  const int old_port = port_;
  // The config is rewritten with a new free port while run keeps going. The reload must then log
  // the new listening address.
  port_ = testing_support::FreePort();
  WriteConfig(port_);
  ASSERT_TRUE(run->WaitForErr("webhooks: listening on 127.0.0.1:" + std::to_string(port_), 15s));
  EXPECT_TRUE(Eventually([&] { return Post(Address(), Path(kHook), "{}").has_value(); }));
  EXPECT_EQ(Post(Address(), Path(kHook), "{}")->status, 200);
  // The old port must no longer accept connections.
  EXPECT_FALSE(HttpConnection("127.0.0.1:" + std::to_string(old_port)).Connected());
  Stop(run);
  EXPECT_NE(last_err_.find("plugin hook: 1 request(s) from a callback"), std::string::npos);
  EXPECT_NE(last_err_.find("plugin hook: callback refused: the callback was refused"), std::string::npos);
  EXPECT_EQ(last_err_.find(kSecret), std::string::npos) << "the secret reached the log";
}

TEST_F(EventsE2E, AReplyJobWritesTheAnswerWithItsDocumentAndReportsDone) {
  // The document is 9 + 300 + 5 = 314 bytes. With 64-byte chunks it needs 5 downloads, since 4 ×
  // 64 = 256 is less than 314 and 314 is at most 320.
  const std::string document = "%PDF-1.7\n" + std::string(300, '\x01') + "\xff end";
  mw_->SetDownload("R-1", document, 64);  // five chunks
  mw_->AddJob({{"kind", "jira_reply"}, {"id", "R-1"},
               {"spec", {{"integration", kDesk}, {"issue_key", "OPS-5"}, {"comment", "Done."},
                         {"link_url", "https://svc/run/5"}, {"has_file", true}, {"file_name", "r.pdf"}}}});
  // R-2 names an integration that no configured instance has, so it must come back as an error
  // while R-1 still runs.
  mw_->AddJob({{"kind", "jira_reply"}, {"id", "R-2"},
               {"spec", {{"integration", "01HZX3K4M5N6P7QZ"}, {"issue_key", "OPS-6"}, {"comment", "x"}}}});
  auto run = StartRun();
  ASSERT_TRUE(Eventually([&] { return mw_->PayloadsFor("connector_job_result").size() == 2; }));
  const auto results = mw_->PayloadsFor("connector_job_result");
  EXPECT_EQ(results[0]["job_id"], "R-1");
  EXPECT_EQ(results[0]["status"], "done");
  EXPECT_EQ(results[0]["error"], "");
  EXPECT_EQ(results[1]["status"], "error");
  EXPECT_EQ(results[1]["error"], "this connector does not serve the integration \"01HZX3K4M5N6P7QZ\"");
  const std::vector<json> replies = ReadLines(InstanceFile(kDesk, "replies.jsonl"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["issue"], "OPS-5");
  EXPECT_EQ(replies[0]["text"], "Done.");
  EXPECT_EQ(replies[0]["link"], (json{{"url", "https://svc/run/5"}, {"title", ""}, {"icon", ""}}));
  EXPECT_EQ(replies[0]["attachment"]["filename"], "r.pdf");
  EXPECT_EQ(replies[0]["attachment"]["base64"], base::Base64Encode(document));
  // One connector_download per chunk.
  EXPECT_EQ(mw_->PayloadsFor("connector_download").size(), 5u);
  Stop(run);
  EXPECT_NE(last_err_.find("reply job R-2: this connector does not serve the integration"), std::string::npos);
}

}  // namespace

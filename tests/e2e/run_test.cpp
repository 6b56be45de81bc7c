// `connector run` end to end: the real binary after a real pairing, against a
// real nats-server and the development middleware.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/notify_socket.h"
#include "support/small_disk_linux.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

class RunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-run", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
  }

  std::string Config(const std::string& repos, const std::string& url = "") {
    return "middleware_url: " + (url.empty() ? server_.WsUrl() : url) +
           "\nstate_dir: " + state_dir_ +
           "\nproviders:\n"
           "    - kind: gitea\n"
           "      base_url: https://git.example\n"
           "      repos: [" + repos + "]\n"
           "      token_env: RUN_E2E_TOKEN\n";
  }

  void WriteConfig(const std::string& text) {
    // Written beside and renamed, as editors do, so the loop never reads half a file.
    const std::string tmp = dir_.Write("c.yaml.new", text);
    ASSERT_EQ(::rename(tmp.c_str(), config_.c_str()), 0);
  }

  void Pair() {
    WriteConfig(Config("acme/api"));
    auto paired = RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-run"},
                             {{"RUN_E2E_TOKEN", "host-token"}});
    ASSERT_EQ(paired.exit_code, 0) << paired.err;
  }

  std::unique_ptr<Child> StartRun() {
    auto run = std::make_unique<Child>(
        std::vector<std::string>{CONNECTOR_BINARY, "run", "--config", config_},
        std::map<std::string, std::string>{{"RUN_E2E_TOKEN", "host-token"}});
    return run;
  }

  // Waits until the middleware has seen `n` payloads of `op`.
  bool WaitFor(const std::string& op, std::size_t n, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (mw_->PayloadsFor(op).size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_;
  const std::string config_ = dir_.File("c.yaml");
  std::string state_dir_ = dir_.File("state");
};

TEST_F(RunE2E, ReportsAndPollsAtOnceSkipsUnknownJobsAndStopsOnSignals) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  const auto state = identity::Load(state_dir_).value();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::size_t reports_before = mw_->PayloadsFor("connector_report").size();
    mw_->AddJob({{"kind", "mirror"}, {"id", "j-" + std::to_string(sig)}});
    auto run = StartRun();
    ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + state.connector_id +
                                ".>"));
    ASSERT_TRUE(run->WaitForErr("job j-" + std::to_string(sig) +
                                ": unsupported kind \"mirror\" (skipped)"));
    ASSERT_TRUE(WaitFor("connector_report", reports_before + 1));
    nlohmann::json report = mw_->PayloadsFor("connector_report").back();
    report.erase("reply");
    EXPECT_EQ(report, (nlohmann::json{{"op", "connector_report"},
                                      {"token", state.access},
                                      {"repos",
                                       {{{"provider", "gitea"},
                                         {"base_url", "https://git.example"},
                                         {"repo", "acme/api"},
                                         {"has_creds", true}}}},
                                      {"version", "v0.7.4"}}));
    run->Signal(sig);
    const auto ended = run->Wait(3s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_NE(ended.err.find("connector stopped\n"), std::string::npos) << ended.err;
    for (const std::string& secret : {state.access, state.refresh, state.seed, std::string("host-token")}) {
      EXPECT_EQ(ended.err.find(secret), std::string::npos) << "secret in the log";
    }
  }
  EXPECT_TRUE(mw_->PayloadsFor("connector_job_result").empty());
  EXPECT_GE(mw_->PayloadsFor("connector_jobs").size(), 2u);
}

// Under a service manager (systemd's Type=notify) the run says it is ready
// only once it has reported, and says it is stopping on a signal.
TEST_F(RunE2E, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  testing_support::NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  const std::size_t reports_before = mw_->PayloadsFor("connector_report").size();
  Child run({CONNECTOR_BINARY, "run", "--config", config_},
            {{"RUN_E2E_TOKEN", "host-token"}, {"NOTIFY_SOCKET", dir_.File("notify")}});
  EXPECT_EQ(manager.Take(20s), "READY=1") << run.ErrSoFar();
  EXPECT_GT(mw_->PayloadsFor("connector_report").size(), reports_before);
  EXPECT_EQ(manager.Take(500ms), std::nullopt);  // once, not with every report
  run.Signal(SIGTERM);
  EXPECT_EQ(manager.Take(5s), "STOPPING=1");
  const auto ended = run.Wait(5s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.err.find("notify service manager"), std::string::npos) << ended.err;
}

TEST_F(RunE2E, AppliesConfigurationChangesLive) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  auto run = StartRun();
  ASSERT_TRUE(WaitFor("connector_report", 2));  // pairing's and the run's first
  ASSERT_TRUE(run->WaitForErr("answering tool calls"));

  // Rewritten without a change: reloaded, not adopted, nothing logged.
  WriteConfig(Config("acme/api"));
  std::this_thread::sleep_for(4s);
  // Only the middleware URL: not applied live.
  WriteConfig(Config("acme/api", server_.NatsUrl()));
  std::this_thread::sleep_for(4s);
  // A provider's repositories: applied, with a report at once; the new
  // middleware URL waits for a restart, and says so.
  WriteConfig(Config("acme/api, acme/web", server_.NatsUrl()));
  ASSERT_TRUE(run->WaitForErr("config changed — applied live (1 providers, 0 integrations)"));
  ASSERT_TRUE(WaitFor("connector_report", 3));
  EXPECT_EQ(mw_->PayloadsFor("connector_report").back()["repos"].size(), 2u);
  // Broken: said once, not every 3 s.
  WriteConfig("state_dir: [\n");
  ASSERT_TRUE(run->WaitForErr("config reload failed (keeping current): "));
  std::this_thread::sleep_for(7s);

  run->Signal(SIGTERM);
  const auto ended = run->Wait(3s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = ended.err.find(text); at != std::string::npos; at = ended.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("config changed — applied live"), 1u) << ended.err;
  EXPECT_EQ(count("config reload failed"), 1u) << ended.err;
  EXPECT_EQ(count("takes effect when the connector restarts"), 1u) << ended.err;
}

TEST_F(RunE2E, RefreshesBeforeExpiryAndSavesTheTokens) {
  mw_->SetAccessLifetime(65s);
  ASSERT_NO_FATAL_FAILURE(Pair());
  const auto before = identity::Load(state_dir_).value();
  auto run = StartRun();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor("connector_refresh", 1, 15s));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);
  // The new tokens reach state.json, under the same identity.
  identity::State after;
  for (int i = 0; i < 50; ++i) {
    after = identity::Load(state_dir_).value();
    if (after.access != before.access) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(after.access, before.access);
  EXPECT_NE(after.refresh, before.refresh);
  EXPECT_EQ(after.seed, before.seed);
  EXPECT_EQ(after.connector_id, before.connector_id);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("state/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next report carries the new access token.
  const std::size_t reports = mw_->PayloadsFor("connector_report").size();
  WriteConfig(Config("acme/other"));
  ASSERT_TRUE(WaitFor("connector_report", reports + 1));
  EXPECT_EQ(mw_->PayloadsFor("connector_report").back()["token"], after.access);
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(3s).exit_code, 0);
}

// Refreshed tokens that cannot be saved on a full disk are kept in memory and
// saved once there is room; the loop goes on reporting meanwhile.
TEST_F(RunE2E, RefreshedTokensWaitForRoomOnAFullDisk) {
  testing_support::SmallDisk disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
  state_dir_ = disk.File("state");
  mw_->SetAccessLifetime(65s);
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string paired = base::ReadFile(state_dir_ + "/state.json").value();
  const std::string paired_access = identity::Load(state_dir_).value().access;
  disk.Fill();
  auto run = StartRun();
  ASSERT_TRUE(WaitFor("connector_refresh", 1, 15s));
  ASSERT_TRUE(run->WaitForErr("persist refreshed tokens: write state: write " + state_dir_ +
                              "/state.json.tmp."));
  ASSERT_TRUE(run->WaitForErr("no space left on device"));
  EXPECT_EQ(base::ReadFile(state_dir_ + "/state.json").value(), paired);
  // The loop goes on, with the new token in memory.
  const std::size_t reports = mw_->PayloadsFor("connector_report").size();
  WriteConfig(Config("acme/other"));
  ASSERT_TRUE(WaitFor("connector_report", reports + 1));
  const std::string refreshed_access = mw_->PayloadsFor("connector_report").back()["token"];
  EXPECT_NE(refreshed_access, paired_access);

  disk.Free();
  std::string saved_access = paired_access;
  for (int i = 0; i < 100 && saved_access != refreshed_access; ++i) {
    std::this_thread::sleep_for(100ms);
    saved_access = identity::Load(state_dir_).value().access;
  }
  EXPECT_EQ(saved_access, refreshed_access);
  run->Signal(SIGINT);
  const auto ended = run->Wait(3s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.err.find("persist refreshed tokens"), ended.err.rfind("persist refreshed tokens"))
      << "the failure is logged once, not at every turn:\n" << ended.err;
}

TEST_F(RunE2E, RevocationEndsTheRunButACapitalisedRefusalIsRetried) {
  mw_->SetAccessLifetime(65s);
  ASSERT_NO_FATAL_FAILURE(Pair());
  mw_->Override("connector_refresh", R"({"error":"Revoked by policy"})");
  auto run = StartRun();
  ASSERT_TRUE(run->WaitForErr("refresh failed (will retry): data.cmd.connector_refresh: Revoked by policy", 15s));
  mw_->Override("connector_refresh", R"({"error":"connector revoked"})");
  // The retry comes 30 s after the first refusal.
  const auto ended = run->Wait(45s);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("run: connector revoked — re-pair required\n"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("connector stopped"), std::string::npos);
}

// Pairing again while the connector runs (as the admin page of a running
// connector does) hands the run over to the new identity: its connector
// connection, its reports and its refreshes; the old one no longer answers.
TEST_F(RunE2E, PairingAgainWhileRunningTakesUpTheNewIdentity) {
  mw_->SetAccessLifetime(65s);
  ASSERT_NO_FATAL_FAILURE(Pair());
  const auto first = identity::Load(state_dir_).value();
  auto run = StartRun();
  ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + first.connector_id));
  ASSERT_TRUE(WaitFor("connector_report", 2));  // pairing's and the run's first
  const std::size_t reports = mw_->PayloadsFor("connector_report").size();

  auto paired = RunProgram(
      {CONNECTOR_BINARY, "pair", "--config", config_, "--code", mw_->NewCode()},
      {{"RUN_E2E_TOKEN", "host-token"}});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  const auto second = identity::Load(state_dir_).value();
  ASSERT_NE(second.connector_id, first.connector_id);
  ASSERT_TRUE(run->WaitForErr("paired again — now serving as connector " + second.connector_id));
  ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + second.connector_id));

  // The line comes as the responder starts; its subscription follows.
  auto answered = mw_->Call(second.connector_id, "mcp/list", nlohmann::json::object(), 2000);
  for (int i = 0; i < 100 && !answered; ++i) {
    std::this_thread::sleep_for(50ms);
    answered = mw_->Call(second.connector_id, "mcp/list", nlohmann::json::object(), 2000);
  }
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ((*answered)["ok"], true) << answered->dump();
  EXPECT_FALSE(mw_->Call(first.connector_id, "mcp/list", nlohmann::json::object(), 1000));
  // The run reports with the new identity's token at once (after the
  // pairing's own first report), and its tokens are refreshed and kept in
  // state.json under the new identity.
  ASSERT_TRUE(WaitFor("connector_report", reports + 2));
  EXPECT_EQ(mw_->PayloadsFor("connector_report").back()["token"], second.access);
  ASSERT_TRUE(WaitFor("connector_refresh", 1, 15s));
  identity::State refreshed;
  for (int i = 0; i < 50; ++i) {
    refreshed = identity::Load(state_dir_).value();
    if (refreshed.access != second.access) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refreshed.connector_id, second.connector_id);
  EXPECT_EQ(refreshed.seed, second.seed);
  EXPECT_NE(refreshed.access, second.access);

  run->Signal(SIGTERM);
  const auto ended = run->Wait(5s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.err.find("connector stopped\n"), std::string::npos) << ended.err;
}

TEST_F(RunE2E, UnpairedStateDirectoryFails) {
  WriteConfig(Config("acme/api"));
  const auto ended = RunProgram({CONNECTOR_BINARY, "run", "--config", config_},
                                {{"RUN_E2E_TOKEN", "host-token"}}, 10s);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("run: load state (pair first?): read state: open " + state_dir_ +
                           "/state.json: no such file or directory"),
            std::string::npos)
      << ended.err;
}

}  // namespace

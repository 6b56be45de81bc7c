// `connector pair` and `connector run` behind a forward proxy (a real
// tinyproxy on loopback): the NATS link over WebSocket, git itself and the
// git host's REST calls all go through it; no_proxy goes around it; a proxy
// that wants other credentials or refuses says so, and no log shows the
// proxy's password.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "git_fixture.h"
#include "job_steps.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"

namespace {

using namespace std::chrono_literals;
using repojobs_test::GitHost;
using repojobs_test::kHostToken;
using testing_support::Child;
using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::Tinyproxy;

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is created with 64 KiB of filler, far less than the 1200 KiB the
    // repository-jobs fixture uses.
    host_.CreateRepo(/*filler_bytes=*/64 * 1024);
    // The middleware is reached on the server's plain NATS address, while the connector is given
    // the WebSocket address; its pairing code must equal the --code that Pair passes.
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-proxy", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    // middleware_url is the WebSocket URL, so the connector's link is the CONNECT tunnel WsTarget
    // looks for, and token_env names the variable Env fills with kHostToken.
    config_ = dir_.Write("c.yaml", "middleware_url: " + server_.WsUrl() + "\nstate_dir: " + dir_.File("state") +
                                       "\nproviders:\n"
                                       "    - kind: gitea\n"
                                       "      base_url: " + host_.base() + "\n"
                                       "      repos: [acme/api]\n"
                                       "      token_env: E2E_GIT_TOKEN\n");
  }

  // Only the lowercase proxy variables are set; no_proxy defaults to an empty string, which leaves
  // every host going through the proxy.
  std::map<std::string, std::string> Env(const std::string& proxy, const std::string& no_proxy = "") const {
    return {{"E2E_GIT_TOKEN", kHostToken}, {"TMPDIR", tmp_.path()}, {"http_proxy", proxy},
            {"no_proxy", no_proxy}};
  }
  // Runs `connector pair` to completion with the code the middleware was started with.
  testing_support::ChildResult Pair(const std::map<std::string, std::string>& env) const {
    return RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-proxy"}, env);
  }
  nlohmann::json Job(const std::string& kind, const std::string& id) const {
    return {{"kind", kind}, {"id", id}, {"provider", "gitea"}, {"base_url", host_.base()}, {"repo", "acme/api"}};
  }
  // Trailing space ends the port, so a tunnel to 12345 cannot satisfy a check for port 1234 by
  // prefix.
  std::string WsTarget() const { return "CONNECT 127.0.0.1:" + std::to_string(server_.ws_port()) + " "; }

  // Declared before server_ because members initialise in declaration order and server_'s
  // configuration is read from callout_.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  GitHost host_;
  std::unique_ptr<devmiddleware::Middleware> mw_;
  // dir_ holds the config and state directory, tmp_ is the connector's TMPDIR, and scratch_ is
  // where the branch bundle is built.
  TempDir dir_, tmp_, scratch_;
  std::string config_;
};

TEST_F(ProxyE2E, TheLinkGitAndTheGitHostCallsGoThroughTheProxy) {
  // The password is distinctive so that its absence from the run's standard error can be searched
  // for.
  Tinyproxy proxy({.user = "site", .password = "proxy-pass-42"});
  const auto env = Env(proxy.Url());
  auto paired = Pair(env);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_TRUE(proxy.Saw(WsTarget())) << ::testing::PrintToString(proxy.Requests());

  // The middleware serves this branch bundle as the download for job-pub, which the publish job
  // pushes.
  mw_->SetDownload("job-pub", e2e_jobs::BranchBundle(scratch_, host_, "acme/api", "feature/proxy"), 4096);
  nlohmann::json publish = Job("publish", "job-pub");
  publish["spec"] = {{"branch", "feature/proxy"}, {"target", "main"}, {"title", "P"}, {"body", "b"}};
  mw_->AddJob(Job("import", "job-imp"));
  mw_->AddJob(publish);

  Child run({CONNECTOR_BINARY, "run", "--config", config_}, env);
  // The import's log line is waited for first; the publish result is awaited after it, and SIGTERM
  // follows only then.
  ASSERT_TRUE(run.WaitForErr("import job job-imp: bundle uploaded", 60s)) << run.ErrSoFar();
  const auto result = e2e_jobs::AwaitJobResult(*mw_, "job-pub");
  run.Signal(SIGTERM);
  const auto ended = run.Wait(10s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  ASSERT_TRUE(result.has_value()) << ended.err;
  EXPECT_EQ((*result)["status"], "done") << result->dump();

  const std::string origin = "http://" + host_.base().substr(host_.base().find("://") + 3);
  // Smart HTTP git asks info/refs with service=git-upload-pack to fetch and git-receive-pack to
  // push.
  EXPECT_TRUE(proxy.Saw("/acme/api.git/info/refs?service=git-upload-pack")) << "git clone";
  EXPECT_TRUE(proxy.Saw("/acme/api.git/info/refs?service=git-receive-pack")) << "git push";
  EXPECT_TRUE(proxy.Saw("POST " + origin + "/api/v1/repos/acme/api/pulls")) << "REST call";
  EXPECT_EQ(ended.err.find("proxy-pass-42"), std::string::npos) << "proxy password in the log";
}

TEST_F(ProxyE2E, NoProxyGoesAroundIt) {
  Tinyproxy proxy;
  // Both loopback spellings are listed so that neither the WebSocket link nor any other local call
  // reaches the proxy.
  auto paired = Pair(Env(proxy.Url(), "localhost,127.0.0.1"));
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_TRUE(proxy.Requests().empty()) << ::testing::PrintToString(proxy.Requests());
}

TEST_F(ProxyE2E, RefusalsAreClearAndKeepThePasswordOut) {
  Tinyproxy guarded({.user = "site", .password = "proxy-pass-42"});
  Tinyproxy refusing({.refuse_all = true});
  // The proxy's address as the expected messages name it, without the credentials from its URL.
  const std::string guarded_at = "127.0.0.1:" + std::to_string(guarded.port());
  const std::string target = "127.0.0.1:" + std::to_string(server_.ws_port());
  struct Case {
    std::string proxy;
    std::string want;
  };
  // The wrong password meets the guarded proxy's 401, while the refusing proxy answers the tunnel
  // with 403; each message names the proxy and the target.
  const Case cases[] = {
      {"http://site:wrong-pass-17@" + guarded_at,
       "nats: cannot connect to " + target + ": proxy " + guarded_at +
           " requires authentication and refused the one given (HTTP 401)"},
      {refusing.Url(), "nats: cannot connect to " + target + ": proxy 127.0.0.1:" +
                           std::to_string(refusing.port()) + " refused the tunnel to " + target + ": HTTP 403"},
  };
  // Both at once: each waits out its claim's time limit.
  std::vector<std::unique_ptr<Child>> pairs;
  for (const Case& c : cases) {
    pairs.push_back(std::make_unique<Child>(
        std::vector<std::string>{CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-proxy"}, Env(c.proxy)));
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Each child is waited on for up to 60 s; both are already running, so their waits overlap.
    const auto paired = pairs[i]->Wait(60s);
    EXPECT_NE(paired.exit_code, 0) << cases[i].proxy;
    EXPECT_NE(paired.err.find(cases[i].want), std::string::npos) << paired.err;
    // The wrong password given in the proxy URL must not appear in the error either.
    EXPECT_EQ(paired.err.find("wrong-pass-17"), std::string::npos) << paired.err;
  }
  // Neither failed pairing may leave a state file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state/state.json")));
}

}  // namespace

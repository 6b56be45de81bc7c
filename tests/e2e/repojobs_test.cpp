// Repository jobs end to end: `connector run` polls the development
// middleware, runs real git against the test git host and moves the bundle in
// chunks over the NATS link.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/files.h"
#include "git_fixture.h"
#include "job_steps.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using repojobs_test::Git;
using repojobs_test::GitHost;
using repojobs_test::GitHostOptions;
using repojobs_test::kHostToken;
using testing_support::Child;
using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

// Like the proxy fixture, but the connector is paired in SetUp, so each test starts paired. The
// host options come through the constructor so a subclass can change how the git host behaves.
class RepoJobsE2E : public ::testing::Test {
 protected:
  explicit RepoJobsE2E(GitHostOptions host = {}) : host_(std::move(host)) {}

  void SetUp() override {
    // 1200 KiB of filler makes the import bundle large enough that the test below expects at least
    // two upload chunks.
    host_.CreateRepo(/*filler_bytes=*/1200 * 1024);
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-jobs", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    config_ = dir_.Write("c.yaml", "middleware_url: " + server_.WsUrl() + "\nstate_dir: " +
                                       dir_.File("state") +
                                       "\nproviders:\n"
                                       "    - kind: gitea\n"
                                       "      base_url: " + host_.base() + "\n"
                                       "      repos: [acme/api]\n"
                                       "      token_env: E2E_GIT_TOKEN\n");
    // ASSERT_EQ here stops the test before its body if pairing failed.
    auto paired = RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-jobs"},
                             Env());
    ASSERT_EQ(paired.exit_code, 0) << paired.err;
  }

  // No proxy variables: the git host, REST calls and the link all go direct.
  std::map<std::string, std::string> Env() const {
    return {{"E2E_GIT_TOKEN", kHostToken}, {"TMPDIR", tmp_.path()}};
  }
  nlohmann::json Job(const std::string& kind, const std::string& id) const {
    return {{"kind", kind}, {"id", id}, {"provider", "gitea"}, {"base_url", host_.base()},
            {"repo", "acme/api"}};
  }

  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  // Follows callout_ because its configuration is read from it during construction.
  NatsServer server_{{.config = callout_.ServerConfig()}};
  GitHost host_;
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_, tmp_, scratch_;
  std::string config_;
};

TEST_F(RepoJobsE2E, ImportUploadsEveryRefAndPublishOpensARequest) {
  // A branch one commit ahead of main, as the middleware would hand it back.
  const std::string work = scratch_.File("w");
  // The later rev-parse comparison expects the branch's commit to be HEAD of scratch_/w.
  mw_->SetDownload("job-pub", e2e_jobs::BranchBundle(scratch_, host_, "acme/api", "feature/e2e"), 4096);

  mw_->AddJob(Job("import", "job-imp"));
  nlohmann::json publish = Job("publish", "job-pub");
  publish["spec"] = {{"branch", "feature/e2e"}, {"target", "main"}, {"title", "E2E"}, {"body", "b"}};
  mw_->AddJob(publish);

  Child run({CONNECTOR_BINARY, "run", "--config", config_}, Env());
  ASSERT_TRUE(run.WaitForErr("import job job-imp: bundle uploaded", 60s));
  const auto result = e2e_jobs::AwaitJobResult(*mw_, "job-pub");
  run.Signal(SIGTERM);
  // The run has up to 5 s to stop after SIGTERM, with status 0.
  const auto ended = run.Wait(5s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // The host token is handed through the environment and must never reach the log.
  EXPECT_EQ(ended.err.find(kHostToken), std::string::npos) << "token in the log";

  // The upload: chunks seq 0..n, `last` only on the final one; the bytes
  // make a bundle with every ref of the source.
  std::vector<nlohmann::json> chunks;
  // Upload payloads from any job are recorded, so only job-imp's chunks are kept.
  for (const auto& c : mw_->PayloadsFor("connector_upload")) {
    if (c.value("job_id", "") == "job-imp") chunks.push_back(c);
  }
  ASSERT_GE(chunks.size(), 2u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Chunks must arrive in order, e.g. with three chunks seq is 0, 1, 2 and last is false, false,
    // true.
    EXPECT_EQ(chunks[i]["seq"], i);
    EXPECT_EQ(chunks[i]["last"], i + 1 == chunks.size());
  }
  scratch_.Write("imported.bundle", mw_->Uploaded("job-imp"));
  // git bundle verify needs a repository to run in, so an empty one is created first.
  Git(scratch_.path(), {"init", "-q", "verify"});
  Git(scratch_.File("verify"), {"bundle", "verify", "-q", scratch_.File("imported.bundle")});
  const std::string heads =
      Git(scratch_.path(), {"bundle", "list-heads", scratch_.File("imported.bundle")});
  for (const char* ref : {"refs/heads/main", "refs/heads/dev", "refs/tags/v1", "refs/tags/v2"}) {
    EXPECT_NE(heads.find(ref), std::string::npos) << ref;
  }

  // The publish: pushed, and the request opened with its address reported.
  ASSERT_TRUE(result.has_value()) << ended.err;
  EXPECT_EQ((*result)["status"], "done") << result->dump();
  // The reported address is the host's pull-request API path followed by the new request.
  EXPECT_TRUE((*result)["pr_url"].get<std::string>().starts_with(
      host_.base() + "/api/v1/repos/acme/api/pulls/"))
      << result->dump();
  // The pushed branch on the host must point at the same commit as the local working branch.
  EXPECT_EQ(Git(host_.Bare("acme/api"), {"rev-parse", "refs/heads/feature/e2e"}),
            Git(work, {"rev-parse", "HEAD"}));
  // tmp_ is the connector's TMPDIR, so any job directory left there fails this check.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "a job left its directory behind";
}

// The same run against a host that holds every git request for seconds.
class SlowHostE2E : public RepoJobsE2E {
 protected:
  // Each git request waits 5 s at the host, keeping a clone in flight long enough to terminate it.
  SlowHostE2E() : RepoJobsE2E({.delay_seconds = 5}) {}
};

TEST_F(SlowHostE2E, TerminationDuringACloneKillsGitAndLeavesNothingBehind) {
  mw_->AddJob(Job("import", "job-slow"));
  Child run({CONNECTOR_BINARY, "run", "--config", config_}, Env());
  // git's own command line names the job's directory: the clone is running.
  const std::string job_dirs = tmp_.File("conn-import-");
  bool cloning = false;
  // Polls up to 300 × 50 ms = 15 s for a git process whose command line names a job directory.
  for (int i = 0; i < 300 && !cloning; ++i) {
    cloning = repojobs_test::AnyCmdlineHolds(job_dirs);
    if (!cloning) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(cloning) << "no clone started";
  // While git runs, the host token must not appear on any process's command line.
  EXPECT_FALSE(repojobs_test::AnyCmdlineHolds(kHostToken)) << "token on a command line";

  run.Signal(SIGTERM);
  const auto ended = run.Wait(10s);
  // The run must stop within 10 s despite the host's delay.
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.err.find("connector stopped\n"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("import job job-slow: bundle uploaded"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find(kHostToken), std::string::npos) << "token in the log";
  // No git process, nor any helper talking to the repository's URL, may outlive the connector.
  EXPECT_FALSE(repojobs_test::AnyCmdlineHolds(job_dirs)) << "git outlived the run";
  EXPECT_FALSE(repojobs_test::AnyCmdlineHolds(host_.base() + "/acme/api.git"))
      << "a git helper outlived the run";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the job left its directory behind";
  // An upload for the terminated job would show the clone's result was still sent.
  for (const auto& c : mw_->PayloadsFor("connector_upload")) {
    EXPECT_NE(c.value("job_id", ""), "job-slow") << "uploaded after termination";
  }
}

}  // namespace

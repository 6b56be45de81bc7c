#include "repojobs/jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/builtin_jobs.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "fake_requester.h"
#include "git_fixture.h"
#include "provider/repo_path.h"

namespace repojobs {
namespace {

using repojobs_test::AnyCmdlineHolds;
using repojobs_test::FakeRequester;
using repojobs_test::Git;
using repojobs_test::GitHost;
using repojobs_test::kHostToken;

// Jobs make their temporary directories under TMPDIR: a directory of the
// test's own, so the test can see that nothing stays behind.
class RepoJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    old_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    host_.CreateRepo(/*filler_bytes=*/700 * 1024);
    cfg_.providers.push_back(config::Provider{.kind = "gitea",
                                              .base_url = host_.base(),
                                              .repos = {"acme/other", "acme/api"},
                                              .token = kHostToken});
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "a job left its directory behind";
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  JobDeps Deps() {
    return JobDeps{requester_, cfg_, [] { return std::string("access-1"); }};
  }
  nlohmann::json Job(nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json job = {{"kind", "import"},
                          {"id", "job-1"},
                          {"provider", "gitea"},
                          {"base_url", host_.base()},
                          {"repo", "acme/api"}};
    job.update(extra);
    return job;
  }
  // A bundle of `branch`, one commit ahead of main of `host`'s repository
  // `path`, served in chunks of 100 bytes; sets head_ to its commit.
  void ServeBundleOf(const std::string& branch, const GitHost& host,
                     const std::string& path = "acme/api") {
    const testing_support::TempDir work_dir;
    const std::string work = work_dir.File("w");
    Git(work_dir.path(), {"clone", "-q", host.Bare(path), work});
    Git(work, {"checkout", "-q", "-b", branch});
    work_dir.Write("w/feature.txt", "new\n");
    Git(work, {"add", "."});
    Git(work, {"commit", "-q", "-m", "feature"});
    Git(work, {"bundle", "create", "-q", work_dir.File("b.bundle"), branch});
    head_ = Git(work, {"rev-parse", "HEAD"});
    const std::string bytes = base::ReadFile(work_dir.File("b.bundle")).value();
    requester_.downloads.clear();
    for (std::size_t at = 0; at < bytes.size(); at += 100) {
      requester_.downloads.push_back({{"data", base::Base64Encode(bytes.substr(at, 100))},
                                      {"last", at + 100 >= bytes.size()}});
    }
  }

  testing_support::TempDir tmp_, scratch_;
  std::optional<std::string> old_tmpdir_;
  GitHost host_;
  config::Config cfg_;
  FakeRequester requester_;
  std::string head_;
};

TEST_F(RepoJobs, ImportUploadsABundleOfEveryRef) {
  ASSERT_TRUE(RunImportJob(base::Context::Background(), Deps(), Job()));
  const auto chunks = requester_.Sent("data.cmd.connector_upload");
  ASSERT_GE(chunks.size(), 2u);
  for (const auto& c : chunks) EXPECT_EQ(c.at("job_id"), "job-1");
  scratch_.Write("got.bundle", requester_.Reassembled());
  Git(scratch_.path(), {"init", "-q", "verify"});
  Git(scratch_.File("verify"), {"bundle", "verify", "-q", scratch_.File("got.bundle")});
  const std::string heads =
      Git(scratch_.path(), {"bundle", "list-heads", scratch_.File("got.bundle")});
  for (const char* ref : {"refs/heads/main", "refs/heads/dev", "refs/tags/v1", "refs/tags/v2"}) {
    EXPECT_NE(heads.find(ref), std::string::npos) << ref << " missing from " << heads;
  }
}

TEST_F(RepoJobs, ImportFailures) {
  struct Case {
    std::string name;
    nlohmann::json job;
    std::string token;
    long long refuse_at;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"repo not listed", Job({{"repo", "acme/nope"}}), kHostToken, -1,
       "no configured token for gitea acme/nope"},
      {"base url with a slash", Job({{"base_url", host_.base() + "/"}}), kHostToken, -1,
       "no configured token for gitea acme/api"},
      {"clone refused", Job(), "Wrong-Token-777", -1,
       "clone: git clone --mirror --quiet -- " + host_.base() + "/acme/api.git "},
      {"upload refused", Job(), kHostToken, 1, "upload refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cfg_.providers[0].token = tc.token;
    requester_.refuse_upload_at = tc.refuse_at;
    auto ran = RunImportJob(base::Context::Background(), Deps(), tc.job);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().message().starts_with(tc.want_prefix)) << ran.error().message();
    EXPECT_EQ(ran.error().message().find(tc.token), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

// Where each kind's remote points and what its request looks like. GitHub's
// and Bitbucket Cloud's remotes name the public hosts: git's own
// url.<base>.insteadOf sends those to the test host, which plays them.
struct KindCase {
  std::string kind, prefix;
  std::string repo;         // as the configuration lists it
  std::string dir;          // the repository on the host's disk
  std::string public_git;   // the public git host the remote names, if any
  std::string git_path;     // where the push arrives, below the host's root
  std::string create_path;  // where the request is opened, below the host's root
  nlohmann::json create_body;
};

std::vector<KindCase> KindCases() {
  const nlohmann::json github_body = {
      {"title", "Login"}, {"head", "feature/login"}, {"base", "main"}, {"body", "Adds login"}};
  return {
      {"github", "", "acme/api", "acme/api", "https://github.com/", "/acme/api.git",
       "/repos/acme/api/pulls", github_body},
      {"ghe", "", "acme/api", "acme/api", "", "/acme/api.git", "/api/v3/repos/acme/api/pulls",
       github_body},
      {"gitlab",
       "/gitlab",
       "group/sub/api",
       "group/sub/api",
       "",
       "/gitlab/group/sub/api.git",
       "/gitlab/api/v4/projects/group%2Fsub%2Fapi/merge_requests",
       {{"source_branch", "feature/login"},
        {"target_branch", "main"},
        {"title", "Login"},
        {"description", "Adds login"}}},
      {"gitea",
       "",
       "acme/api",
       "acme/api",
       "",
       "/acme/api.git",
       "/api/v1/repos/acme/api/pulls",
       {{"head", "feature/login"}, {"base", "main"}, {"title", "Login"}, {"body", "Adds login"}}},
      {"bitbucket",
       "",
       "acme/api",
       "acme/api",
       "https://bitbucket.org/",
       "/acme/api.git",
       "/2.0/repositories/acme/api/pullrequests",
       {{"title", "Login"},
        {"description", "Adds login"},
        {"source", {{"branch", {{"name", "feature/login"}}}}},
        {"destination", {{"branch", {{"name", "main"}}}}}}},
      {"bitbucket-server",
       "",
       "ACME/api",
       "ACME/api",
       "",
       "/scm/ACME/api.git",
       "/rest/api/1.0/projects/ACME/repos/api/pull-requests",
       {{"title", "Login"},
        {"description", "Adds login"},
        {"fromRef", {{"id", "refs/heads/feature/login"}}},
        {"toRef", {{"id", "refs/heads/main"}}}}},
  };
}

// Points git's global configuration at a file of the test's own for as long
// as it lives.
// The host's root: its API base without the kind's prefix.
std::string HostRoot(const KindCase& tc, const GitHost& host) {
  return host.base().substr(0, host.base().size() - tc.prefix.size());
}

// Git configuration that sends the public git host a kind's remotes name to
// `host` instead; none for kinds whose remotes name the host itself.
std::string PublicGitRedirect(const KindCase& tc, const GitHost& host) {
  if (tc.public_git.empty()) return "";
  return "[url \"" + HostRoot(tc, host) + "/\"]\n\tinsteadOf = " + tc.public_git + "\n";
}

class GlobalGitConfig {
 public:
  explicit GlobalGitConfig(const std::string& text) {
    const char* old = getenv("GIT_CONFIG_GLOBAL");
    if (old != nullptr) old_ = old;
    setenv("GIT_CONFIG_GLOBAL", dir_.Write("gitconfig", text).c_str(), 1);
  }
  ~GlobalGitConfig() {
    if (old_)
      setenv("GIT_CONFIG_GLOBAL", old_->c_str(), 1);
    else
      unsetenv("GIT_CONFIG_GLOBAL");
  }

 private:
  testing_support::TempDir dir_;
  std::optional<std::string> old_;
};

TEST_F(RepoJobs, PublishPushesToEachKindOfHostAndOpensTheRequestOnce) {
  for (const KindCase& tc : KindCases()) {
    SCOPED_TRACE(tc.kind);
    GitHost host({.kind = tc.kind, .prefix = tc.prefix});
    host.CreateRepo(0, tc.dir);
    const GlobalGitConfig redirect(PublicGitRedirect(tc, host));
    cfg_.providers = {config::Provider{
        .kind = tc.kind, .base_url = host.base(), .repos = {tc.repo}, .token = kHostToken}};
    ServeBundleOf("feature/login", host, tc.dir);
    const nlohmann::json job = {{"kind", "publish"},
                                {"id", "job-" + tc.kind},
                                {"provider", tc.kind},
                                {"base_url", host.base()},
                                {"repo", tc.repo},
                                {"spec",
                                 {{"branch", "feature/login"},
                                  {"target", "main"},
                                  {"title", "Login"},
                                  {"body", "Adds login"}}}};

    auto url = DoPublish(base::Context::Background(), Deps(), job);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_TRUE(url->starts_with(HostRoot(tc, host) + tc.create_path + "/")) << *url;
    EXPECT_EQ(Git(host.Bare(tc.dir), {"rev-parse", "refs/heads/feature/login"}), head_);
    std::vector<nlohmann::json> pushes, creates;
    for (const auto& r : host.Requests()) {
      if (r.at("method") != "POST") continue;
      if (r.at("path") == tc.git_path + "/git-receive-pack") pushes.push_back(r);
      if (r.at("path") == tc.create_path) creates.push_back(r);
    }
    EXPECT_EQ(pushes.size(), 1u);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(base::ParseJSON(creates[0].at("body").get<std::string>()).value(), tc.create_body);

    auto again = DoPublish(base::Context::Background(), Deps(), job);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, "");
  }
}

// A token with characters that mean something in a URL still reaches every
// kind of host intact, and never a command line, while git runs slowly
// enough to be seen.
TEST_F(RepoJobs, TokensWithReservedCharactersWorkAndStayOffCommandLines) {
  const std::string token = "ab/cd?e#f@g[h]i j%k%";
  for (const KindCase& tc : KindCases()) {
    SCOPED_TRACE(tc.kind);
    GitHost host({.kind = tc.kind, .prefix = tc.prefix, .delay_seconds = 0.2, .token = token});
    host.CreateRepo(0, tc.dir);
    const GlobalGitConfig redirect(PublicGitRedirect(tc, host));
    cfg_.providers = {config::Provider{
        .kind = tc.kind, .base_url = host.base(), .repos = {tc.repo}, .token = token}};
    ServeBundleOf("feature", host, tc.dir);
    const nlohmann::json job = {
        {"kind", "publish"},   {"id", "job-" + tc.kind},
        {"provider", tc.kind}, {"base_url", host.base()},
        {"repo", tc.repo},     {"spec", {{"branch", "feature"}, {"target", "main"}}}};
    std::atomic<bool> done = false;
    base::Result<std::string> url = std::string();
    std::thread publish([&] {
      url = DoPublish(base::Context::Background(), Deps(), job);
      done = true;
    });
    bool seen = false;
    int looks = 0;
    for (; !done; ++looks) {
      seen = seen || AnyCmdlineHolds(token) || AnyCmdlineHolds("ab%2Fcd");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    publish.join();
    EXPECT_FALSE(seen);
    EXPECT_GT(looks, 10);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(Git(host.Bare(tc.dir), {"rev-parse", "refs/heads/feature"}), head_);
  }
}

TEST_F(RepoJobs, PublishFailures) {
  ServeBundleOf("feature", host_);
  std::filesystem::create_directories(host_.Bare("acme/api") + "/hooks");
  const std::string hook = host_.Bare("acme/api") + "/hooks/pre-receive";
  const auto spec = [](std::string branch, std::string target) {
    return nlohmann::json{{"spec", {{"branch", branch}, {"target", target}}}};
  };
  struct Case {
    std::string name;
    nlohmann::json job;
    bool reject_push;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no spec", Job(), false, "publish job missing spec"},
      {"no target", Job(spec("feature", "")), false, "publish job missing branch/target"},
      {"option as branch", Job(spec("--mirror", "main")), false,
       "invalid branch name \"--mirror\""},
      {"forced refspec", Job(spec("+feature", "main")), false, "invalid branch name \"+feature\""},
      {"branch not in bundle", Job(spec("other", "main")), false, "fetch bundle: git fetch -- "},
      {"push rejected", Job(spec("feature", "main")), true,
       "push branch: git -c http.extraHeader push -- origin feature: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.reject_push)
      base::WriteFileAtomic(hook, "#!/bin/sh\necho refused >&2\nexit 1\n", 0755).value();
    const std::size_t before = requester_.Sent("data.cmd.connector_download").size();
    auto url = DoPublish(base::Context::Background(), Deps(), tc.job);
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().message().starts_with(tc.want_prefix)) << url.error().message();
    EXPECT_EQ(url.error().message().find(kHostToken), std::string::npos);
    if (tc.want_prefix.find("git") == std::string::npos) {
      EXPECT_EQ(requester_.Sent("data.cmd.connector_download").size(), before);
    }
  }
  EXPECT_EQ(testing_support::RunProgram({"/usr/bin/git", "-C", host_.Bare("acme/api"), "rev-parse",
                                         "--verify", "-q", "refs/heads/feature"})
                .exit_code,
            1);
}

// Every failure ends in one "error" result, and neither that result nor a
// log line holds the token, even from a host that repeats what it received.
TEST_F(RepoJobs, FailuresReportOneErrorAndNeverTheToken) {
  GitHost echo({.echo_credentials = true});
  echo.CreateRepo();
  echo.CreateEmptyRepo("acme/empty");
  const std::string wrong = "Wrong-Token-Echoed-55";
  struct Case {
    std::string name, kind, token, repo;
    std::string branch;  // publish: the branch of the served bundle
    bool reject_push;
    std::string want_prefix, want_text;
  };
  const std::vector<Case> cases = {
      {"clone refused", "import", wrong, "acme/api", "", false,
       "clone: git clone --mirror --quiet -- " + echo.base() + "/acme/api.git ",
       "remote: Permission denied for Basic xxxxx (xxxxx)"},
      {"clone refused, token with reserved characters", "import", "Wrong/To?k#e@n[1] x%",
       "acme/api", "", false,
       "clone: git clone --mirror --quiet -- " + echo.base() + "/acme/api.git ",
       "remote: Permission denied for Basic xxxxx (xxxxx)"},
      {"empty repository", "import", kHostToken, "acme/empty", "", false,
       "bundle: git bundle create ", "Refusing to create empty bundle"},
      {"request refused", "publish", kHostToken, "acme/api", "no-commits", false,
       "create PR: provider: create PR failed (422): ",
       "Validation Failed (for Authorization: token xxxxx)"},
      {"push rejected", "publish", kHostToken, "acme/api", "feature", true,
       "push branch: git -c http.extraHeader push -- origin feature: ",
       "remote: refused for Basic xxxxx (xxxxx)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cfg_.providers = {config::Provider{.kind = "gitea",
                                       .base_url = echo.base(),
                                       .repos = {"acme/api", "acme/empty"},
                                       .token = tc.token}};
    nlohmann::json job = {{"kind", tc.kind},
                          {"id", "job-" + tc.name},
                          {"provider", "gitea"},
                          {"base_url", echo.base()},
                          {"repo", tc.repo}};
    if (tc.kind == "publish") {
      ServeBundleOf(tc.branch, echo);
      job["spec"] = {{"branch", tc.branch}, {"target", "main"}};
    }
    if (tc.reject_push) {
      base::WriteFileAtomic(
          echo.Bare("acme/api") + "/hooks/pre-receive",
          "#!/bin/sh\n"
          "echo \"refused for $GITHOST_AUTHORIZATION ($GITHOST_CREDENTIALS)\" >&2\n"
          "exit 1\n",
          0755)
          .value();
    }
    const std::size_t results_before = requester_.Sent("data.cmd.connector_job_result").size();
    const std::size_t uploads_before = requester_.Sent("data.cmd.connector_upload").size();
    const agent::JobEnv env{requester_, cfg_, [] { return std::string("access-1"); }, "v0"};
    std::vector<std::string> logged;
    base::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
    agent::BuiltinJobKinds().at(tc.kind)(base::Context::Background(), env, job);
    base::SetLogSink(nullptr);

    const auto results = requester_.Sent("data.cmd.connector_job_result");
    ASSERT_EQ(results.size(), results_before + 1);
    const nlohmann::json& result = results.back();
    EXPECT_EQ(result.at("job_id"), job.at("id"));
    EXPECT_EQ(result.at("status"), "error");
    EXPECT_EQ(result.at("pr_url"), "");
    const std::string error = result.at("error");
    EXPECT_TRUE(error.starts_with(tc.want_prefix)) << error;
    EXPECT_NE(error.find(tc.want_text), std::string::npos) << error;
    EXPECT_EQ(requester_.Sent("data.cmd.connector_upload").size(), uploads_before);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(
        logged[0].find(tc.kind + " job " + job.at("id").get<std::string>() + " failed: " + error),
        std::string::npos)
        << logged[0];
    for (const std::string& secret :
         {tc.token, base::Base64Encode("oauth2:" + tc.token), provider::percentEncode(tc.token)}) {
      EXPECT_EQ(result.dump().find(secret), std::string::npos) << result.dump();
      EXPECT_EQ(logged[0].find(secret), std::string::npos) << logged[0];
    }
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("conn-")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace repojobs

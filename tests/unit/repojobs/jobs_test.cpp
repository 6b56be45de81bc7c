#include "repojobs/jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "fake_requester.h"
#include "git_fixture.h"

namespace repojobs {
namespace {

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
    cfg_.providers.push_back(config::Provider{
        .kind = "gitea", .base_url = host_.base(), .repos = {"acme/other", "acme/api"},
        .token = kHostToken});
  }
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "a job left its directory behind";
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  JobDeps Deps() { return JobDeps{requester_, cfg_, [] { return std::string("access-1"); }}; }
  nlohmann::json Job(nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json job = {{"kind", "import"}, {"id", "job-1"}, {"provider", "gitea"},
                          {"base_url", host_.base()}, {"repo", "acme/api"}};
    job.update(extra);
    return job;
  }
  // A bundle of `branch`, one commit ahead of main, served in chunks of 100 bytes.
  void ServeBundleOf(const std::string& branch) {
    const std::string work = scratch_.File("w");
    Git(scratch_.path(), {"clone", "-q", host_.Bare("acme/api"), work});
    Git(work, {"checkout", "-q", "-b", branch});
    scratch_.Write("w/feature.txt", "new\n");
    Git(work, {"add", "."});
    Git(work, {"commit", "-q", "-m", "feature"});
    Git(work, {"bundle", "create", "-q", scratch_.File("b.bundle"), branch});
    head_ = Git(work, {"rev-parse", "HEAD"});
    const std::string bytes = base::ReadFile(scratch_.File("b.bundle")).value();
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
  const std::string heads = Git(scratch_.path(), {"bundle", "list-heads", scratch_.File("got.bundle")});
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

TEST_F(RepoJobs, PublishPushesTheBranchAndOpensTheRequestOnce) {
  ServeBundleOf("feature/login");
  const nlohmann::json job = Job({{"kind", "publish"},
                                  {"spec", {{"branch", "feature/login"}, {"target", "main"},
                                            {"title", "Login"}, {"body", "Adds login"}}}});
  auto url = DoPublish(base::Context::Background(), Deps(), job);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->starts_with(host_.base() + "/api/v1/repos/acme/api/pulls/")) << *url;
  EXPECT_EQ(Git(host_.Bare("acme/api"), {"rev-parse", "refs/heads/feature/login"}), head_);

  bool posted = false;
  for (const auto& r : host_.Requests()) {
    if (r.at("method") != "POST" || r.at("path").get<std::string>().find(".git/") != std::string::npos) continue;
    posted = true;
    EXPECT_EQ(r.at("path"), "/api/v1/repos/acme/api/pulls");
    EXPECT_EQ(base::ParseJSON(r.at("body").get<std::string>()).value(),
              (nlohmann::json{{"head", "feature/login"}, {"base", "main"}, {"title", "Login"},
                              {"body", "Adds login"}}));
  }
  EXPECT_TRUE(posted);

  auto again = DoPublish(base::Context::Background(), Deps(),
                         Job({{"spec", {{"branch", "feature/login"}, {"target", "main"}}}}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "");
}

TEST_F(RepoJobs, PublishFailures) {
  ServeBundleOf("feature");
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
      {"option as branch", Job(spec("--mirror", "main")), false, "invalid branch name \"--mirror\""},
      {"forced refspec", Job(spec("+feature", "main")), false, "invalid branch name \"+feature\""},
      {"branch not in bundle", Job(spec("other", "main")), false,
       "fetch bundle: git fetch -- "},
      {"push rejected", Job(spec("feature", "main")), true, "push branch: git -c http.extraHeader push -- origin feature: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.reject_push) base::WriteFileAtomic(hook, "#!/bin/sh\necho refused >&2\nexit 1\n", 0755).value();
    const std::size_t before = requester_.Sent("data.cmd.connector_download").size();
    auto url = DoPublish(base::Context::Background(), Deps(), tc.job);
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().message().starts_with(tc.want_prefix)) << url.error().message();
    EXPECT_EQ(url.error().message().find(kHostToken), std::string::npos);
    if (tc.want_prefix.find("git") == std::string::npos) {
      EXPECT_EQ(requester_.Sent("data.cmd.connector_download").size(), before);
    }
  }
  EXPECT_EQ(testing_support::RunProgram({"/usr/bin/git", "-C", host_.Bare("acme/api"), "rev-parse", "--verify",
                                         "-q", "refs/heads/feature"}).exit_code, 1);
}

}  // namespace
}  // namespace repojobs

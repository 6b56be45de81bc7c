#include "repojobs/gitutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "git_fixture.h"

namespace repojobs {
namespace {

using repojobs_test::GitHost;
using repojobs_test::kHostToken;

TEST(GitUtilRedact, HidesUserInfoAndSecrets) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fatal: https://oauth2:tok@h.example/a.git not found", {},
       "fatal: https://h.example/a.git not found"},
      {"see http://user@h/x and ssh://git:pw@h2/y", {}, "see http://h/x and ssh://h2/y"},
      {"header Authorization: Bearer abcd1234 rejected", {"abcd1234"},
       "header Authorization: Bearer xxxxx rejected"},
      {"abcd1234abcd1234", {"abcd1234"}, "xxxxxxxxxx"},
      {"no url here: a@b", {}, "no url here: a@b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(gitutil::Redact(tc.text, tc.secrets), tc.want);
  }
}

TEST(GitUtilCheckBranch, RefusesOptionsAndBadNames) {
  const auto ctx = base::Context::Background();
  for (const std::string good : {"main", "feature/x-1", "release-2.0"}) {
    EXPECT_TRUE(gitutil::CheckBranch(ctx, good)) << good;
  }
  for (const std::string bad : {"", "--mirror", "-d", "+main", "a..b", "x y", "ends.lock", "@{-1}"}) {
    auto checked = gitutil::CheckBranch(ctx, bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_NE(checked.error().message().find("invalid branch name"), std::string::npos);
  }
}

// Without git on the search path every run, the branch check included, says
// that git cannot be run, not that the input was wrong.
TEST(GitUtilRun, MissingGitIsReportedAsSuch) {
  const char* old = getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  testing_support::TempDir empty;
  setenv("PATH", empty.path().c_str(), 1);
  auto checked = gitutil::CheckBranch(base::Context::Background(), "main");
  auto ran = gitutil::Run(base::Context::Background(), "", {"version"});
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(checked);
  ASSERT_FALSE(ran);
  for (const base::Error& got : {checked.error(), ran.error()}) {
    EXPECT_TRUE(got.Is(gitutil::kCannotRunGit));
    EXPECT_EQ(got.message(), "cannot run git: exec: \"git\": No such file or directory");
  }
}

// What every git run is given: no prompt, no credential store, and a stall
// guard that a quiet but healthy server cannot set off.
TEST(GitUtilRun, EveryRunGetsTheSameSafeSettings) {
  testing_support::TempDir bin;
  const std::string seen = bin.File("env");
  bin.Write("git", "#!/bin/sh\n/usr/bin/env > " + seen + "\n");
  ::chmod(bin.File("git").c_str(), 0755);
  const char* old = getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("PATH", bin.path().c_str(), 1);
  auto ran = gitutil::Run(base::Context::Background(), "", {"version"}, {"http.extraHeader=X: y"});
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(ran) << ran.error().message();
  std::map<std::string, std::string> env, settings;
  std::istringstream lines(base::ReadFile(seen).value());
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (int i = 0; i < std::stoi(env["GIT_CONFIG_COUNT"]); ++i) {
    settings[env["GIT_CONFIG_KEY_" + std::to_string(i)]] = env["GIT_CONFIG_VALUE_" + std::to_string(i)];
  }
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"credential.helper", ""},
                                                          {"core.askPass", ""},
                                                          {"http.lowSpeedLimit", "1"},
                                                          {"http.lowSpeedTime", "600"},
                                                          {"http.extraHeader", "X: y"}}));
}

TEST(GitUtilRun, FailureShowsArgumentsAndStandardError) {
  testing_support::TempDir dir;
  auto ran = gitutil::Run(base::Context::Background(), dir.path(), {"rev-parse", "HEAD"},
                          {"http.extraHeader=Authorization: Bearer " + std::string(kHostToken)});
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().message().starts_with(
      "git -c http.extraHeader rev-parse HEAD: fatal: not a git repository"))
      << ran.error().message();
}

TEST(GitUtilClone, TokenStaysOffCommandLinesAndOutOfTheClone) {
  GitHost host;
  host.CreateRepo();
  testing_support::TempDir dir;
  const std::string url = "http://oauth2:" + std::string(kHostToken) + "@" +
                          host.base().substr(7) + "/acme/api.git";
  ASSERT_TRUE(gitutil::Clone(base::Context::Background(), url, dir.File("c"), {}));
  std::ifstream config(dir.File("c/.git/config"));
  const std::string text((std::istreambuf_iterator<char>(config)), {});
  EXPECT_NE(text.find(host.base() + "/acme/api.git"), std::string::npos) << text;
  EXPECT_EQ(text.find(kHostToken), std::string::npos);
}

TEST(GitUtilClone, RefusedCloneNamesNoToken) {
  GitHost host;
  host.CreateRepo();
  testing_support::TempDir dir;
  const std::string wrong = "Wrong-Token-999";
  const std::string url = "http://oauth2:" + wrong + "@" + host.base().substr(7) + "/acme/api.git";
  auto cloned = gitutil::MirrorClone(base::Context::Background(), url, dir.File("m"),
                                     {"http.extraHeader=X-Extra: " + wrong});
  ASSERT_FALSE(cloned);
  const std::string& msg = cloned.error().message();
  EXPECT_TRUE(msg.starts_with("git -c http.extraHeader clone --mirror --quiet -- " + host.base() +
                              "/acme/api.git " + dir.File("m") + ": fatal:"))
      << msg;
  EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
}

TEST(GitUtilClone, SlowCloneKeepsTokenOffEveryCmdlineAndEndsWithItsContext) {
  GitHost host({.delay_seconds = 1.5});
  host.CreateRepo();
  testing_support::TempDir dir;
  const std::string url = "http://oauth2:" + std::string(kHostToken) + "@" +
                          host.base().substr(7) + "/acme/api.git";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool seen = false;
  std::jthread watcher([&, stop_ctx = ctx](std::stop_token) {
    for (int i = 0; i < 10 && !stop_ctx.Done(); ++i) {
      seen = seen || repojobs_test::AnyCmdlineHolds(kHostToken);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    cancel();
  });
  auto cloned = gitutil::MirrorClone(ctx, url, dir.File("m"), {});
  watcher.join();
  EXPECT_FALSE(seen);
  ASSERT_FALSE(cloned);
  EXPECT_TRUE(cloned.error().Is(base::kCanceled)) << cloned.error().message();
}

}  // namespace
}  // namespace repojobs

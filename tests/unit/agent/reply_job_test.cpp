/*
 * Runs the built-in jira_reply job kind against a config with one plugin instance. It checks that
 * each failing spec yields exactly one connector_job_result with status error and the expected
 * message. The spec must name an issue and an integration this config serves. The JobEnv here
 * passes nullptr as its last member, which the last case shows is reported as plugins not running.
 */
#include <gtest/gtest.h>

#include "agent/builtin_jobs.h"
#include "fake_requester.h"

namespace agent {
namespace {

// A reply job reports how it ended once: its error, or done.
TEST(ReplyJobTest, ReportsOneResult) {
  config::Config cfg;
  cfg.plugins = {{.id = "01HZX3K4M5N6P7Q8", .plugin = "watcher", .version = "1.0.0", .slug = "desk"}};
  struct Case {
    std::string name;
    nlohmann::json spec;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"refused", {{"integration", "01HZX3K4M5N6P7Q8"}, {"comment", "c"}}, "no issue to answer in"},
      {"not served", {{"integration", "01HZX3K4M5N6P7Q9"}, {"issue_key", "K"}, {"comment", "c"}},
       "this connector does not serve the integration \"01HZX3K4M5N6P7Q9\""},
      {"no plugins", {{"integration", "01HZX3K4M5N6P7Q8"}, {"issue_key", "K"}, {"comment", "c"}},
       "plugins are not running on this connector"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    agent_test::FakeRequester requester;
    const JobEnv env{requester, cfg, [] { return std::string("access-1"); }, "v0", nullptr};
    // The job object carries kind, id and spec; the id comes back as job_id in the result.
    BuiltinJobKinds().at("jira_reply")(base::Context::Background(), env,
                                       {{"kind", "jira_reply"}, {"id", "r1"}, {"spec", tc.spec}});
    const auto results = requester.PayloadsOf("connector_job_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (nlohmann::json{{"op", "connector_job_result"}, {"token", "access-1"},
                                          {"job_id", "r1"}, {"status", "error"}, {"pr_url", ""},
                                          {"error", tc.want_error}}));
  }
}

}  // namespace
}  // namespace agent

#include <gtest/gtest.h>

#include "agent/builtin_jobs.h"

namespace agent {
namespace {

// A requester that answers job results and records them.
class ResultRecorder : public natslink::Requester {
 public:
  std::vector<nlohmann::json> results;
  base::Result<nlohmann::json> Request(const base::Context&, std::string_view subject,
                                       const nlohmann::json& payload) override {
    EXPECT_EQ(subject, "data.cmd.connector_job_result");
    results.push_back(payload);
    return nlohmann::json{{"ok", true}};
  }
};

TEST(BuiltinJobKinds, FailedJobsSendOneErrorResult) {
  struct Case {
    std::string kind;
    nlohmann::json job;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"import", {{"id", "j1"}, {"provider", "gitea"}, {"base_url", "http://h"}, {"repo", "a/b"}},
       "no configured token for gitea a/b"},
      {"publish", {{"id", "j2"}, {"provider", "gitea"}}, "publish job missing spec"},
  };
  const config::Config cfg;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    ResultRecorder requester;
    const JobEnv env{requester, cfg, [] { return std::string("access-1"); }, "v0"};
    BuiltinJobKinds().at(tc.kind)(base::Context::Background(), env, tc.job);
    ASSERT_EQ(requester.results.size(), 1u);
    EXPECT_EQ(requester.results[0],
              (nlohmann::json{{"op", "connector_job_result"}, {"token", "access-1"},
                              {"job_id", tc.job.at("id")}, {"status", "error"}, {"pr_url", ""},
                              {"error", tc.want_error}}));
  }
}

}  // namespace
}  // namespace agent

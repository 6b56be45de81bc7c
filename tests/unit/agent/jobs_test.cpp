/*
 * Drives pollJobs against the scripted FakeRequester. pollJobs sends one connector_jobs request
 * carrying the token and version, then hands each object in the returned jobs list to the JobKinds
 * handler for its kind, logging and skipping kinds it does not know. Handlers get a context with a
 * deadline and a JobEnv whose token() reads the current token through a callback. Each test
 * installs a log sink in SetUp and removes it in TearDown, so logged lines can be compared
 * exactly.
 */
#include "agent/jobs.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "fake_requester.h"

namespace agent {
namespace {

using agent_test::FakeRequester;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override { base::SetLogSink(nullptr); }

  // Logged messages without their time prefix.
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    // substr(20, size - 21) drops a 20-character time prefix and the final character, the line
    // ending the logger appends.
    for (const auto& line : logs_) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  JobEnv Env() {
    // The token is read through a lambda over token_, so a test that changes token_ while a job
    // runs sees the new value from env.token().
    return JobEnv{requester_, cfg_, [this] { return token_; }, "v0.7.4"};
  }

  FakeRequester requester_;
  config::Config cfg_;
  std::string token_ = "access-1";
  std::vector<std::string> logs_;
};

TEST_F(JobsTest, DispatchesKnownKindsAndSkipsTheRest) {
  // The list mixes a number and a string with two echo jobs (one without an id) and one
  // unsupported kind. The expected runs and logs show that non-object entries produce neither a
  // run nor a log line.
  requester_.Answer("connector_jobs",
                    nlohmann::json{{"jobs",
                                    {42,
                                     {{"kind", "echo"}, {"id", "j1"}},
                                     {{"kind", "mirror"}, {"id", "j2"}},
                                     {{"kind", "echo"}},
                                     "text"}}});
  std::vector<std::string> ran;
  JobKinds kinds = {{"echo", [&](const base::Context& ctx, const JobEnv& env, const nlohmann::json& job) {
                       EXPECT_TRUE(ctx.Deadline().has_value());
                       ran.push_back(job.value("id", "<none>") + "@" + env.token());
                     }}};
  pollJobs(base::Context::Background(), Env(), kinds, std::chrono::hours(1));
  EXPECT_EQ(ran, (std::vector<std::string>{"j1@access-1", "<none>@access-1"}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{"job j2: unsupported kind \"mirror\" (skipped)"}));
  const auto polls = requester_.PayloadsOf("connector_jobs");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0], (nlohmann::json{{"op", "connector_jobs"}, {"token", "access-1"},
                                      {"version", "v0.7.4"}}));
  // Neither the echo handler nor pollJobs itself reports a job result here.
  EXPECT_TRUE(requester_.PayloadsOf("connector_job_result").empty());
}

TEST_F(JobsTest, RepliesWithoutAJobListDoNothing) {
  // With an empty JobKinds, any job read from a list would be logged as unsupported, so an empty
  // log shows that none of these replies yielded a list.
  for (const nlohmann::json& reply :
       {nlohmann::json::object(), nlohmann::json{{"jobs", "none"}}, nlohmann::json{{"jobs", nullptr}}}) {
    requester_.Answer("connector_jobs", reply);
    pollJobs(base::Context::Background(), Env(), {}, std::chrono::hours(1));
  }
  EXPECT_TRUE(Logs().empty());
}

TEST_F(JobsTest, AFailedPollIsLogged) {
  // The requester's error text is logged unchanged after the "poll jobs failed: " prefix.
  requester_.Answer("connector_jobs", base::Fail(base::Error("data.cmd.connector_jobs: denied")));
  pollJobs(base::Context::Background(), Env(), {}, std::chrono::hours(1));
  EXPECT_EQ(Logs(), (std::vector<std::string>{"poll jobs failed: data.cmd.connector_jobs: denied"}));
}

TEST_F(JobsTest, AJobEndsAtItsDeadlineAndReadsTheTokenInForce) {
  requester_.Answer("connector_jobs", nlohmann::json{{"jobs", {{{"kind", "slow"}, {"id", "j"}}}}});
  std::string token_seen;
  // The handler sleeps 30 s on its context, but the 100 ms job timeout ends the sleep early with
  // no value. The elapsed-time check then bounds the whole poll well under 10 s.
  JobKinds kinds = {{"slow", [&](const base::Context& ctx, const JobEnv& env, const nlohmann::json&) {
                       token_ = "access-2";  // refreshed while the job runs
                       EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(30)).has_value());
                       // Read after token_ changed, so the result shows env.token() is evaluated
                       // at call time and not fixed when the job started.
                       token_seen = env.token();
                     }}};
  const auto started = base::Clock::now();
  pollJobs(base::Context::Background(), Env(), kinds, std::chrono::milliseconds(100));
  EXPECT_LT(base::Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(token_seen, "access-2");
}

TEST_F(JobsTest, ReportJobResultSendsEveryKey) {
  // An empty pr_url is still sent as a key, as the expected payload shows.
  reportJobResult(base::Context::Background(), requester_, "tok", "j9", "error", "", "boom");
  const auto results = requester_.PayloadsOf("connector_job_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (nlohmann::json{{"op", "connector_job_result"}, {"token", "tok"},
                                        {"job_id", "j9"}, {"status", "error"}, {"pr_url", ""},
                                        {"error", "boom"}}));
}

}  // namespace
}  // namespace agent

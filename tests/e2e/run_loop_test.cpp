// The run loop in process, with short periods given through its interface,
// against a real nats-server and the development middleware.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "agent/run.h"
#include "base/log.h"
#include "config/load.h"
#include "identity/pair.h"
#include "middleware.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::NatsServer;
using testing_support::TempDir;

// A paired connector whose run loop runs in this process with short periods.
class RunLoopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-loop", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    config_path_ = dir_.Write("c.yaml", "middleware_url: " + server_.WsUrl() + "\nstate_dir: " +
                                            dir_.File("state") + "\nproviders: []\n");
    ASSERT_TRUE(identity::Pair(config::Load(config_path_).value(), "K-loop", "loop", "v0.7.4"));
  }

  void StartRun(const agent::JobKinds& kinds = {}) {
    agent::RunTimes times;
    times.report = 300ms;
    times.jobs = 300ms;
    times.config_check = 100ms;
    StartRun(kinds, times);
  }
  void StartRun(const agent::JobKinds& kinds, const agent::RunTimes& times) {
    run_ = std::jthread(
        [this, kinds, times] { ran_ = agent::Run(ctx_, config_path_, "v0.7.4", kinds, times); });
  }

  // A test that failed before StopRun still ends the run, so that joining it
  // does not wait for ever.
  ~RunLoopE2E() override {
    if (run_.joinable()) stop_();
  }

  // Ends the run and checks that it ends at once and cleanly.
  void StopRun() {
    const auto stopping = std::chrono::steady_clock::now();
    stop_();
    run_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    ASSERT_FALSE(ran_.has_value());
    EXPECT_TRUE(ran_.error().Is(base::kCanceled));
  }

  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_;
  std::string config_path_;
  base::Context ctx_;
  base::Canceler stop_;
  base::Status ran_;
  std::jthread run_;
};

TEST_F(RunLoopE2E, SurvivesAnOutageOfTheServerWithoutABurstOfDuties) {
  std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
  StartRun();
  auto reports = [&] { return mw_->PayloadsFor("connector_report").size(); };
  auto wait_reports = [&](std::size_t n, base::Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reports() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return reports() >= n;
  };
  ASSERT_TRUE(wait_reports(4, 10s));

  server_.Stop();
  std::this_thread::sleep_for(3s);  // ten report periods
  const std::size_t before_restart = reports();
  server_.Start();
  // A duty held through the outage is lost when the connector is back before
  // the middleware has subscribed again; the loop then waits for that duty's
  // 30 s deadline before it goes on.
  ASSERT_TRUE(wait_reports(before_restart + 3, 45s)) << "reports did not resume";
  // Missed ticks were merged: after the first turns catch up, reports come
  // at their period again instead of ten at once.
  const std::size_t resumed = reports();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(reports() - resumed, 8u);
  EXPECT_GE(reports() - resumed, 2u);
  StopRun();
}

// The periods count from the start of the run: a long first job delays the
// next report only by as long as it runs, not by a whole period more.
TEST_F(RunLoopE2E, ALongFirstJobDoesNotPushTheTickersBack) {
  auto reports = [&] { return mw_->PayloadsFor("connector_report").size(); };
  std::atomic<std::size_t> before{0};
  std::atomic<std::chrono::steady_clock::time_point::rep> job_ended{0};
  const agent::JobKinds kinds = {{"slow", [&](const base::Context& ctx, const agent::JobEnv&,
                                              const nlohmann::json&) {
                                    (void)ctx.Sleep(4s);
                                    before = reports();
                                    job_ended = std::chrono::steady_clock::now().time_since_epoch().count();
                                  }}};
  mw_->AddJob({{"kind", "slow"}, {"id", "job-slow"}});
  agent::RunTimes times;
  times.report = 2s;
  times.jobs = 30s;
  std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
  StartRun(kinds, times);
  while (job_ended == 0) std::this_thread::sleep_for(5ms);
  const auto ended = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(job_ended));
  while (reports() == before && std::chrono::steady_clock::now() - ended < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(reports(), before);
  // Due since two seconds into the job; periods counted from its end would
  // bring it two seconds after it.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1500ms);
  StopRun();
}

TEST_F(RunLoopE2E, ADutyWithoutAnAnswerEndsAtItsDeadlineAndTheLoopGoesOn) {
  std::vector<std::string> logs;
  std::mutex logs_mu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logs_mu);
    logs.emplace_back(line.substr(20));
  });
  auto logged = [&](const std::string& prefix) {
    std::lock_guard lock(logs_mu);
    return std::ranges::any_of(logs, [&](const std::string& l) { return l.starts_with(prefix); });
  };
  std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
  StartRun();
  for (int i = 0; i < 100 && mw_->PayloadsFor("connector_report").size() < 3; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  mw_.reset();  // nothing answers any more
  const auto silent = std::chrono::steady_clock::now();
  // A middleware that answers again (it does not know the connector) is
  // there before the unanswered duty gives up, and gets the next duties.
  std::this_thread::sleep_for(15s);
  auto again = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-2", callout_);
  ASSERT_TRUE(again);
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() - silent < 40s) {
    std::this_thread::sleep_for(200ms);
    failed = logged("report failed: await reply to data.cmd.connector_report: ") ||
             logged("poll jobs failed: await reply to data.cmd.connector_jobs: ");
  }
  ASSERT_TRUE(failed);
  EXPECT_GT(std::chrono::steady_clock::now() - silent, 25s);  // its own 30 s deadline
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    std::this_thread::sleep_for(50ms);
    served = !(*again)->received().empty();
  }
  EXPECT_TRUE(served);
  StopRun();
  base::SetLogSink(nullptr);
}

}  // namespace

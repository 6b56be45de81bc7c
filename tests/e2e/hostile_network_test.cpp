// The run loop across a bad network: a relay between the connector and
// nats-server slices, delays, cuts, resets and stalls. The loop never wedges,
// every report and job result either arrives or is logged as failed, a
// stalled request ends with its deadline's text, and the link recovers once
// the network heals.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include "agent/jobs.h"
#include "agent/run.h"
#include "config/load.h"
#include "identity/pair.h"
#include "middleware.h"
#include "support/faulty_relay.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FaultyRelay;
using testing_support::NatsServer;
using testing_support::TempDir;
using Mode = FaultyRelay::Mode;

bool Within(base::Duration limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A paired connector whose run loop reaches nats-server through the relay,
// over `scheme` (nats or ws), and runs jobs of kind "note" by reporting
// them done.
class HostileNetworkE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-net", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    const std::string url = GetParam() + "://127.0.0.1:" + std::to_string(relay_.port());
    config_path_ = dir_.Write("c.yaml", "middleware_url: " + url + "\nstate_dir: " +
                                            dir_.File("state") + "\nproviders: []\n");
    ASSERT_TRUE(identity::Pair(config::Load(config_path_).value(), "K-net", "net", "v0.7.4"));
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    const agent::JobKinds kinds = {{"note", [](const base::Context& ctx, const agent::JobEnv& env,
                                               const nlohmann::json& job) {
                                      agent::reportJobResult(ctx, env.requester, env.token(),
                                                             job["id"], "done", "", "");
                                    }}};
    agent::RunTimes times;
    times.report = 300ms;
    times.jobs = 300ms;
    run_ = std::jthread([this, kinds, times] {
      ran_ = agent::Run(ctx_, config_path_, "v0.7.4", kinds, times);
    });
  }

  void TearDown() override {
    const auto stopping = std::chrono::steady_clock::now();
    stop_();
    run_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s) << "the loop wedged";
    ASSERT_FALSE(ran_.has_value());
    EXPECT_TRUE(ran_.error().Is(base::kCanceled)) << ran_.error().message();
    if (!HasFailure()) return;
    std::cerr << "the connector logged:\n";
    for (const std::string& line : logs_.Lines()) std::cerr << line;
  }

  std::size_t Reports() const { return mw_->PayloadsFor("connector_report").size(); }
  bool ReportsGoOn(base::Duration limit = 20s) const {
    const std::size_t before = Reports();
    return Within(limit, [&] { return Reports() >= before + 2; });
  }
  bool ResultArrived(const std::string& id) const {
    const auto results = mw_->PayloadsFor("connector_job_result");
    return std::ranges::any_of(results, [&](const nlohmann::json& r) {
      return r["job_id"] == id && r["status"] == "done";
    });
  }
  bool Logged(const std::string& text) { return logs_.CountContaining(text) > 0; }
  // Queues a job whose outcome goes through the cut network.
  void AddJobAcrossTheCut(const std::string& id) {
    failed_polls_[id] = logs_.CountContaining(kPollFailed);
    mw_->AddJob({{"kind", "note"}, {"id", id}});
  }
  // The job's result reaches the middleware, or the connector logs that it
  // was not delivered, or that a poll failed since the job was queued: the
  // middleware hands a job out once, and an answer lost on the way carried it.
  bool Accounted(const std::string& id, base::Duration limit = 40s) {
    return Within(limit, [&] {
      return ResultArrived(id) || Logged("job " + id + ": result not delivered: ") ||
             logs_.CountContaining(kPollFailed) > failed_polls_.at(id);
    });
  }

  static constexpr const char* kPollFailed = "poll jobs failed: ";
  std::map<std::string, std::size_t> failed_polls_;

  testing_support::LogCapture logs_;
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  FaultyRelay relay_{GetParam() == "ws" ? server_.ws_port() : server_.port()};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_;
  std::string config_path_;
  base::Context ctx_;
  base::Canceler stop_;
  base::Status ran_;
  std::jthread run_;
};

TEST_P(HostileNetworkE2E, SlicedDelayedCutAndResetTrafficLosesNoReportOrJobResult) {
  ASSERT_TRUE(ReportsGoOn());

  relay_.SetMode(Mode::kSingleBytes);
  mw_->AddJob({{"kind", "note"}, {"id", "sliced"}});
  EXPECT_TRUE(Within(20s, [&] { return ResultArrived("sliced"); }));
  EXPECT_TRUE(ReportsGoOn());

  relay_.SetMode(Mode::kDelay, 80ms);
  mw_->AddJob({{"kind", "note"}, {"id", "delayed"}});
  EXPECT_TRUE(Within(20s, [&] { return ResultArrived("delayed"); }));
  EXPECT_TRUE(ReportsGoOn());

  relay_.SetMode(Mode::kPass);
  const int connections = relay_.accepted();
  AddJobAcrossTheCut("cut");
  relay_.CutNextServerPiece();
  EXPECT_TRUE(Accounted("cut"));
  AddJobAcrossTheCut("reset");
  relay_.ResetAll();
  EXPECT_TRUE(Accounted("reset"));
  EXPECT_GT(relay_.accepted(), connections) << "the link never connected again";

  mw_->AddJob({{"kind", "note"}, {"id", "healed"}});
  EXPECT_TRUE(Within(20s, [&] { return ResultArrived("healed"); }));
  EXPECT_TRUE(ReportsGoOn());
}

// Nothing gets through for longer than a request's 30 s deadline: the duty
// under way fails with its deadline's text, and the loop goes on once the
// network heals.
TEST_P(HostileNetworkE2E, AStallEndsADutyAtItsDeadlineAndHealingBringsReportsBack) {
  ASSERT_TRUE(ReportsGoOn());
  relay_.SetMode(Mode::kStall);
  EXPECT_TRUE(Within(45s, [&] {
    return Logged("report failed: await reply to data.cmd.connector_report: context deadline exceeded") ||
           Logged("poll jobs failed: await reply to data.cmd.connector_jobs: context deadline exceeded");
  }));
  relay_.SetMode(Mode::kPass);
  EXPECT_TRUE(ReportsGoOn(40s));
  mw_->AddJob({{"kind", "note"}, {"id", "after-stall"}});
  EXPECT_TRUE(Within(20s, [&] { return ResultArrived("after-stall"); }));
}

INSTANTIATE_TEST_SUITE_P(Networks, HostileNetworkE2E, ::testing::Values("nats", "ws"),
                         [](const auto& info) { return info.param; });

}  // namespace

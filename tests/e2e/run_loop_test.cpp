// The run loop in process, with short periods given through its interface,
// against a real nats-server and the development middleware.
#include <gtest/gtest.h>

#include <thread>

#include "agent/run.h"
#include "config/load.h"
#include "identity/pair.h"
#include "middleware.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::NatsServer;
using testing_support::TempDir;

TEST(RunLoopE2E, SurvivesAnOutageOfTheServerWithoutABurstOfDuties) {
  NatsServer server;
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-loop");
  ASSERT_TRUE(mw) << mw.error().message();
  TempDir dir;
  const std::string config_path =
      dir.Write("c.yaml", "middleware_url: " + server.WsUrl() + "\nstate_dir: " +
                              dir.File("state") + "\nproviders: []\n");
  ASSERT_TRUE(identity::Pair(config::Load(config_path).value(), "K-loop", "loop", "v0.7.4"));

  agent::RunTimes times;
  times.report = 300ms;
  times.jobs = 300ms;
  times.config_check = 100ms;
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  base::Status ran;
  std::jthread run([&, ctx = ctx] { ran = agent::Run(ctx, config_path, "v0.7.4", {}, times); });

  auto reports = [&] { return (*mw)->PayloadsFor("connector_report").size(); };
  auto wait_reports = [&](std::size_t n) {
    for (int i = 0; i < 200 && reports() < n; ++i) std::this_thread::sleep_for(50ms);
    return reports() >= n;
  };
  ASSERT_TRUE(wait_reports(4));

  server.Stop();
  std::this_thread::sleep_for(3s);  // ten report periods
  const std::size_t before_restart = reports();
  server.Start();
  ASSERT_TRUE(wait_reports(before_restart + 3)) << "reports did not resume";
  // Missed ticks were merged: after the first turns catch up, reports come
  // at their period again instead of ten at once.
  const std::size_t resumed = reports();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(reports() - resumed, 8u);
  EXPECT_GE(reports() - resumed, 2u);

  const auto stopping = std::chrono::steady_clock::now();
  stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(ran.error().Is(base::kCanceled));
}

}  // namespace

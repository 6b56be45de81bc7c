#include <iostream>
#include <thread>

#include "agent/builtin_jobs.h"
#include "agent/run.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "cmd/admin_task.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/health_task.h"
#include "cmd/signals.h"
#include "cmd/version.h"
#include "metrics/readiness.h"

namespace cmd {

int cmdRun(const Args& args) {
  FlagSet flags("run");
  std::string config_path, admin_addr, health_addr;
  flags.Text(config_path, "config", "", "path to the YAML config file");
  flags.Text(admin_addr, "admin", "",
             "also serve the local web UI on this loopback address (e.g. 127.0.0.1:8765)");
  flags.Text(health_addr, "health", "",
             "also serve /healthz, /readyz and /metrics on this loopback address (e.g. 127.0.0.1:9464)");
  if (auto outcome = flags.Parse(args, std::cerr); outcome != FlagSet::Outcome::kOk) {
    return FlagSet::ExitStatus(outcome);
  }
  if (config_path.empty()) {
    std::cerr << "run requires --config\n";
    return 2;
  }
  SignalContext signals;
  // The admin server ends with the run: when a signal ends both, when the
  // run takes its plugin manager back, and when the run fails.
  auto [admin_ctx, stop_admin] = base::WithCancel(signals.context());
  agent::ManagerSlot slot([&stop_admin] { stop_admin(); });
  std::jthread admin_task;
  if (!admin_addr.empty()) {
    admin_task = std::jthread([&, admin_ctx = admin_ctx] {
      serveAdmin(admin_ctx, config_path, admin_addr, slot);
    });
  }
  metrics::Readiness readiness(logReadiness());
  // The health server answers until the run has ended.
  auto [health_ctx, stop_health] = base::WithCancel(signals.context());
  std::jthread health_task;
  if (!health_addr.empty()) health_task = startHealth(health_ctx, health_addr, readiness);
  // A service manager that asked to hear it learns when the run is up and
  // when it winds down.
  auto notify = [](std::string_view state) {
    if (auto sent = base::NotifyServiceManager(state); !sent) {
      base::Log("{}", sent.error().message());
    }
  };
  auto ran = agent::Run(signals.context(), config_path, std::string(kVersion),
                        agent::BuiltinJobKinds(), {}, &slot, [&notify] { notify("READY=1"); },
                        &readiness);
  notify("STOPPING=1");
  stop_admin();
  if (admin_task.joinable()) admin_task.join();
  stop_health();
  if (health_task.joinable()) health_task.join();
  if (!ran && !ran.error().Is(base::kCanceled)) {
    base::Log("run: {}", ran.error().message());
    return 1;
  }
  base::Log("connector stopped");
  return 0;
}

}  // namespace cmd

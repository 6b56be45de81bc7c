// The body of `connector run`: loads the configuration and the identity,
// connects to the middleware as a guest and as the connector, answers the
// middleware's calls, and runs one loop that reports, polls jobs, reloads the
// configuration live and keeps the access token fresh, until the context ends
// or the connector is revoked.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/jobs.h"
#include "agent/manager_slot.h"
#include "agent/refresh.h"
#include "base/context.h"
#include "metrics/readiness.h"

namespace agent {

// The run's periods. The connector uses the defaults; tests and benchmarks
// give shorter ones through this interface.
struct RunTimes {
  base::Duration report = std::chrono::seconds(30);
  base::Duration jobs = std::chrono::seconds(15);
  base::Duration config_check = std::chrono::seconds(3);
  base::Duration plugins = std::chrono::seconds(20);
  // The longest a single job may run; a stalled `git` cannot hold the loop.
  base::Duration job_deadline = std::chrono::hours(2);
  RefreshTimes refresh;
};

// Returns the context's error when it ends, kRevoked when the middleware
// revokes the connector, or the error that kept the run from starting or
// going on. With a slot, the plugin manager is published there for as long
// as it exists. `ready`, when given, is called once the run is up: connected
// and past its first report. `readiness`, when given, is kept up to date:
// the identity, the link and the responder, as each changes.
base::Status Run(const base::Context& ctx, const std::string& config_path,
                 const std::string& version, const JobKinds& job_kinds = {},
                 const RunTimes& times = {}, ManagerSlot* slot = nullptr,
                 std::function<void()> ready = {}, metrics::Readiness* readiness = nullptr);

}  // namespace agent

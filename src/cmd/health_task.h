// The health server of `connector run --health`, served beside the run.
#pragma once

#include <string>
#include <thread>

#include "base/context.h"
#include "metrics/readiness.h"

namespace cmd {

// Turns on counting in the process-wide registry, then serves /healthz,
// /readyz and /metrics on `address` in a task of its own until `ctx` ends.
// A failure to serve (an address in use, or not a loopback one) is logged;
// the run goes on.
std::jthread startHealth(const base::Context& ctx, const std::string& address,
                         const metrics::Readiness& readiness);

// The readiness of a run that logs each change: "ready", or "not ready: "
// and the reason.
metrics::Readiness::Changed logReadiness();

}  // namespace cmd

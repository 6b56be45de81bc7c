// The health server of `connector run --health`: on a loopback address,
// without a token (it shows nothing secret), GET and HEAD only:
//
//   /healthz  200 "ok": the process answers
//   /readyz   200 "ready", or 503 "not ready: <reason>"
//   /metrics  the registry's families and the process's memory and
//             descriptors, in the Prometheus text format
//
// Handle may run on many threads at once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpd/server.h"
#include "metrics/readiness.h"
#include "metrics/registry.h"

namespace health {

struct Sources {
  const metrics::Registry& registry;
  const metrics::Readiness& readiness;
};

httpd::Response Handle(const httpd::Request& request, const Sources& sources);

// Serves on `address` until `ctx` ends (success); the listener's error
// otherwise, and an error for an address that is not a loopback one.
base::Status Serve(const base::Context& ctx, const std::string& address, const Sources& sources);

}  // namespace health

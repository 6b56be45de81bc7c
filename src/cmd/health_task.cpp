/*
 * Runs the health server on its own jthread with counting turned on, and supplies a readiness
 * callback that logs each change.
 */
#include "cmd/health_task.h"

#include "base/log.h"
#include "health/server.h"
#include "metrics/registry.h"

namespace cmd {

std::jthread startHealth(const base::Context& ctx, const std::string& address,
                         const metrics::Readiness& readiness) {
  metrics::Process().Enable(true);
  // Copies ctx and address, but holds readiness by reference, so it must outlive the returned
  // thread.
  return std::jthread([ctx, address, &readiness] {
    const health::Sources sources{.registry = metrics::Process(), .readiness = readiness};
    if (auto served = health::Serve(ctx, address, sources); !served) {
      base::Log("health server: {}", served.error().message());
    }
  });
}

metrics::Readiness::Changed logReadiness() {
  return [](const std::optional<std::string_view>& reason) {
    base::Log("{}", metrics::Readiness::Describe(reason));
  };
}

}  // namespace cmd

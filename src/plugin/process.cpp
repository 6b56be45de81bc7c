/*
 * Builds the isolation refusal and reads the exit state that the reaper publishes under mu_ and
 * done_cv_.
 */
#include "plugin/process.h"

#include <fmt/format.h>

namespace plugin {

base::Error Starter::IsolationRefusal() const {
  const std::string reason =
      priv.reason.empty() ? "this process cannot change a child's user" : priv.reason;
  return base::Error(fmt::format("{}: {}", kCannotIsolate.text(), reason), kCannotIsolate);
}

base::Status Process::Wait() {
  std::unique_lock lock(mu_);
  // Blocks until the reaping sets done_, so every caller sees the same stored error.
  done_cv_.wait(lock, [this] { return done_; });
  if (err_) return base::Fail(*err_);
  return {};
}

bool Process::Exited() const {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace plugin

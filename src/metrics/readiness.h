// Whether a run is ready to serve: a paired identity loaded, the link to the
// middleware connected and the responder subscribed to the middleware's
// calls. Each condition is set by the part of the run that owns it, as it
// changes; the first unmet one, in that order, is the reason given.
//
// Safe for concurrent use; Set may be called from a connection's I/O
// thread, so it never blocks for long.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

class Readiness {
 public:
  enum Condition { kIdentity, kLink, kResponder, kConditions };

  // Told, under the readiness's lock so that changes arrive in order, each
  // time the run becomes ready (no reason) or stops being ready (the reason).
  using Changed = std::function<void(const std::optional<std::string_view>& reason)>;
  explicit Readiness(Changed changed = {}) : changed_(std::move(changed)) {}

  void Set(Condition condition, bool met);
  // The first unmet condition's text, or nullopt when ready.
  std::optional<std::string_view> Reason() const;

  // The log line of a change: "ready" or "not ready: <reason>".
  static std::string Describe(const std::optional<std::string_view>& reason);

 private:
  std::optional<std::string_view> ReasonLocked() const;

  const Changed changed_;
  mutable std::mutex mu_;
  std::array<bool, kConditions> met_{};
  bool ready_ = false;
};

}  // namespace metrics

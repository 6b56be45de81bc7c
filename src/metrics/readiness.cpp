/*
 * Keeps the three conditions under one lock and reports only the flips between ready and not ready
 * to the callback.
 */
#include "metrics/readiness.h"

namespace metrics {
namespace {

// Indexed by Condition, so this order decides which unmet condition is named first.
constexpr std::array<std::string_view, Readiness::kConditions> kUnmet = {
    "no paired identity loaded",
    "link to the middleware not connected",
    "responder not subscribed to the middleware's calls",
};

}  // namespace

void Readiness::Set(Condition condition, bool met) {
  std::lock_guard lock(mu_);
  met_[condition] = met;
  const std::optional<std::string_view> reason = ReasonLocked();
  // A new reason while still not ready, or a repeated Set, fires nothing; only a change of ready_
  // reaches the callback.
  if (reason.has_value() != ready_) return;
  ready_ = !reason.has_value();
  if (changed_) changed_(reason);
}

std::optional<std::string_view> Readiness::Reason() const {
  std::lock_guard lock(mu_);
  return ReasonLocked();
}

std::optional<std::string_view> Readiness::ReasonLocked() const {
  for (std::size_t i = 0; i < met_.size(); ++i) {
    if (!met_[i]) return kUnmet[i];
  }
  return std::nullopt;
}

std::string Readiness::Describe(const std::optional<std::string_view>& reason) {
  return reason ? "not ready: " + std::string(*reason) : "ready";
}

}  // namespace metrics

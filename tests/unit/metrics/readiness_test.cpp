/*
 * Drives a Readiness through a series of condition changes. After each change, Reason must name
 * the first unmet condition in the order link, identity, responder. The callback must be told only
 * when the state flips between ready and not ready.
 */
#include "metrics/readiness.h"

#include <gtest/gtest.h>

#include <vector>

namespace metrics {
namespace {

TEST(Readiness, TellsEachChangeOnceWithTheFirstUnmetReason) {
  std::vector<std::string> told;
  Readiness r([&told](const std::optional<std::string_view>& reason) {
    told.push_back(Readiness::Describe(reason));
  });
  EXPECT_EQ(r.Reason(), "no paired identity loaded");
  struct Step {
    Readiness::Condition condition;
    bool met;
    std::optional<std::string> reason;  // after the step
  } steps[] = {
      {Readiness::kLink, true, "no paired identity loaded"},
      {Readiness::kIdentity, true, "responder not subscribed to the middleware's calls"},
      {Readiness::kResponder, true, std::nullopt},
      {Readiness::kResponder, true, std::nullopt},  // no change, nothing told
      {Readiness::kResponder, false, "responder not subscribed to the middleware's calls"},
      {Readiness::kLink, false, "link to the middleware not connected"},
      {Readiness::kResponder, true, "link to the middleware not connected"},
      {Readiness::kLink, true, std::nullopt},
  };
  // At step 6 the link goes unmet while the responder is already unmet. The reason changes, but
  // the state stays not ready, so nothing is told; the same holds at step 7.
  for (const Step& step : steps) {
    r.Set(step.condition, step.met);
    const auto reason = r.Reason();
    EXPECT_EQ(reason ? std::optional<std::string>(*reason) : std::nullopt, step.reason);
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "ready", "not ready: responder not subscribed to the middleware's calls", "ready"}));
}

}  // namespace
}  // namespace metrics

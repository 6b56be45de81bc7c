/*
 * Checks that InstanceFamilies turns instance reports into a gauge of instances per status and a
 * counter of restarts per instance, with a sample for every known status even when no instance has
 * it.
 */
#include "pluginhost/instance_metrics.h"

#include <gtest/gtest.h>

namespace pluginhost {
namespace {

TEST(InstanceFamilies, CountsEveryStateAndEachInstancesRestarts) {
  const std::vector<InstanceReport> reports = {
      {.id = "01A", .slug = "desk", .status = "running", .restarts = 0},
      {.id = "01B", .slug = "desk", .status = "backoff", .restarts = 3},
      {.id = "01C", .slug = "wiki", .status = "running", .restarts = 1},
      {.id = "01D", .slug = "mail", .status = "failed"},
  };
  const auto families = InstanceFamilies(reports);
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].name, "connector_plugin_instances");
  EXPECT_EQ(families[0].type, metrics::Type::kGauge);
  std::map<std::string, double> by_state;
  // The first label of each gauge sample is the state, which keys the map.
  for (const auto& s : families[0].samples) by_state[s.labels.at(0).second] = s.value;
  // Six states, with zero for those no report has: running counts 01A and 01C.
  EXPECT_EQ(by_state, (std::map<std::string, double>{{"backoff", 1},
                                                     {"failed", 1},
                                                     {"no-isolation", 0},
                                                     {"running", 2},
                                                     {"starting", 0},
                                                     {"stopped", 0}}));
  EXPECT_EQ(families[1].name, "connector_plugin_restarts_total");
  EXPECT_EQ(families[1].type, metrics::Type::kCounter);
  // One restart sample per report, in report order, so index 1 is 01B; the failed 01D gets one
  // too.
  ASSERT_EQ(families[1].samples.size(), 4u);
  // Two instances sharing a slug stay apart by id.
  EXPECT_EQ(families[1].samples[1].labels, (metrics::Labels{{"instance", "01B"}, {"slug", "desk"}}));
  EXPECT_EQ(families[1].samples[1].value, 3);
  // With no reports the gauge still has all six states.
  EXPECT_EQ(InstanceFamilies({})[0].samples.size(), 6u);
}

}  // namespace
}  // namespace pluginhost

/*
 * Turns instance reports into two metric families for a scrape: a gauge counting instances per
 * state, and a counter of each instance's restarts labelled by id and slug.
 */
#include "pluginhost/instance_metrics.h"

#include <array>
#include <map>

#include "plugin/instance.h"

namespace pluginhost {

std::vector<metrics::FamilySnapshot> InstanceFamilies(const std::vector<InstanceReport>& reports) {
  using plugin::Status;
  // Every known status, plus "failed", is seeded with 0, so a state without instances still
  // appears as a zero sample. A report whose status is not among them adds its own key.
  std::map<std::string, double, std::less<>> by_state;
  for (Status status : {Status::kStopped, Status::kStarting, Status::kRunning, Status::kBackoff,
                        Status::kNoIsolation}) {
    by_state[std::string(plugin::StatusText(status))] = 0;
  }
  by_state["failed"] = 0;
  metrics::FamilySnapshot restarts{.name = "connector_plugin_restarts_total",
                                   .help = "Restarts of each plugin instance since it was started.",
                                   .type = metrics::Type::kCounter};
  for (const InstanceReport& report : reports) {
    ++by_state[report.status];
    restarts.samples.push_back({.labels = {{"instance", report.id}, {"slug", report.slug}},
                                .value = static_cast<double>(report.restarts)});
  }
  metrics::FamilySnapshot instances{.name = "connector_plugin_instances",
                                    .help = "Configured plugin instances, by state.",
                                    .type = metrics::Type::kGauge};
  // The map is ordered, so the state samples always come out sorted by state text.
  for (const auto& [state, count] : by_state) {
    instances.samples.push_back({.labels = {{"state", state}}, .value = count});
  }
  return {std::move(instances), std::move(restarts)};
}

}  // namespace pluginhost

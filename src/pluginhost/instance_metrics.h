// The plugin instances as a scrape of /metrics shows them: how many are in
// each state, and each one's restarts.
#pragma once

#include <vector>

#include "metrics/exposition.h"
#include "pluginhost/instance_report.h"

namespace pluginhost {

// "connector_plugin_instances" by state (every state, none left out when
// no instance is in it) and "connector_plugin_restarts_total" by instance
// id and slug.
std::vector<metrics::FamilySnapshot> InstanceFamilies(const std::vector<InstanceReport>& reports);

}  // namespace pluginhost

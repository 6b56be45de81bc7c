// The state report the connector sends at start, every 30 s and after a live
// change of its providers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "natslink/requester.h"
#include "pluginhost/manager.h"
#include "pluginhost/surface.h"

namespace agent {

// What the plugin host adds to a report; both absent in the pairing's first one.
struct PluginReportSources {
  const pluginhost::PluginManager* manager = nullptr;
  pluginhost::MCPSurface* surface = nullptr;  // its calls are taken: each is reported once
};

// The report's payload: op, token, repos (null without providers) and
// version; then, when there are any, a newer connector version the cached
// catalogue names, the instances, the installed plugins and the tool calls
// since the last report.
nlohmann::json buildFullReportPayload(const std::string& access, const nlohmann::json& repos,
                                      const std::string& version,
                                      const PluginReportSources& plugins = {});

// Sends one report under its own 30 s deadline; a failure is logged.
void sendReport(const base::Context& ctx, natslink::Requester& requester,
                const config::Config& cfg, const std::string& access, const std::string& version,
                const PluginReportSources& plugins = {});

}  // namespace agent

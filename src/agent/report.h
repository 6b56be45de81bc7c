// The state report the connector sends at start, every 30 s and after a live
// change of its providers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "natslink/requester.h"

namespace agent {

// The report's payload: op, token, repos (null without providers) and version.
nlohmann::json buildFullReportPayload(const std::string& access, const nlohmann::json& repos,
                                      const std::string& version);

// Sends one report under its own 30 s deadline; a failure is logged.
void sendReport(const base::Context& ctx, natslink::Requester& requester,
                const config::Config& cfg, const std::string& access, const std::string& version);

}  // namespace agent

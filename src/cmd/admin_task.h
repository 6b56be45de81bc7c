// The admin server of `connector run --admin`, served beside the run.
#pragma once

#include <string>

#include "admin/server.h"
#include "agent/manager_slot.h"
#include "base/context.h"

namespace cmd {

// Serves the admin server on `address` until `ctx` ends, with the run's
// plugin manager from `slot` (when the run publishes it within 5 s) and
// the catalogue. A failure to serve is logged; the run goes on.
void serveAdmin(const base::Context& ctx, const std::string& config_path,
                const std::string& address, agent::ManagerSlot& slot);

// Logs how to open the page. The launch URL carries the token, so it is
// shown whole only on a terminal; a service log, which others may read,
// gets it with the token left out.
void logLaunch(std::string_view format, const admin::Server& server, const std::string& address);

}  // namespace cmd

// The plugin, catalogue and instance API: what is installed, how the
// configured connections are doing, what the catalogue offers, installing
// from it, and creating, editing, upgrading, removing, checking and reading
// the log of connections.
#pragma once

#include "admin/router.h"

namespace admin {

class Server;

// Adds /api/plugins, /api/plugins/install, /api/catalog and /api/instances/*.
void pluginRoutes(Router& router, const Server& server);

}  // namespace admin

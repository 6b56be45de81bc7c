// The setup API: the configuration's middleware URL, state directory,
// webhook receiver and git providers, a token check against a git host, and
// pairing.
#pragma once

#include "admin/router.h"

namespace admin {

class Server;

// Adds /api/state, /api/validate, /api/save and /api/pair.
void setupRoutes(Router& router, const Server& server);

}  // namespace admin

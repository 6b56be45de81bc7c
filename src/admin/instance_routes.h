// The connection routes: create, edit, upgrade and remove configured plugin
// instances, run a plugin's own connection check, read an instance's recent
// log. Every write goes through the configuration's fingerprint guard and is
// then applied to the running plugin manager before the answer.
#pragma once

#include "admin/router.h"

namespace admin {

class Server;

// Adds /api/instances/save, upgrade, delete, check and log.
void instanceRoutes(Router& router, const Server& server);

}  // namespace admin

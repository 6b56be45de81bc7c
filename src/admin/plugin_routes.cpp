#include "admin/plugin_routes.h"

namespace admin {

void pluginRoutes(Router&, const Server&) {}

}  // namespace admin

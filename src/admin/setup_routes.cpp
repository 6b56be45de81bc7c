#include "admin/setup_routes.h"

namespace admin {

void setupRoutes(Router&, const Server&) {}

}  // namespace admin

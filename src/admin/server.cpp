#include "admin/server.h"

#include "admin/plugin_routes.h"
#include "admin/setup_routes.h"

namespace admin {

Server::Server(Options options) : o_(std::move(options)) {
  setupRoutes(router_, *this);
  pluginRoutes(router_, *this);
}

std::string Server::URL(const std::string& address) const {
  return "http://" + address + "/?t=" + o_.token;
}

}  // namespace admin

#include "pluginhost/webhook_routes.h"

#include <algorithm>

#include "pluginhost/entries.h"
#include "pluginhost/manager.h"

namespace pluginhost {

std::vector<webhookRoute> webhookRoutes(const config::Config& cfg) {
  // Every route takes the single webhooks.listen value, so webhookAddrs yields at most one address
  // for routes built here.
  std::vector<webhookRoute> routes;
  // With no listen address there are no routes, so nothing listens.
  if (cfg.webhooks.listen.empty()) return routes;
  for (const config::PluginInstance& entry : cfg.plugins) {
    if (!entry.WebhookEnabled()) continue;
    routes.push_back({.path = entry.WebhookPath(),
                      .secret = entry.webhook_secret,
                      .listen = cfg.webhooks.listen,
                      .instance_id = entry.id});
  }
  return routes;
}

std::vector<webhookRoute> pluginWebhookRoutes(const config::Config& cfg,
                                              const PluginManager* manager) {
  std::vector<webhookRoute> routes = webhookRoutes(cfg);
  if (manager == nullptr) return routes;
  for (webhookRoute& route : routes) {
    const config::PluginInstance* entry = instanceOf(cfg, route.instance_id);
    // An id with no entry keeps wake mode.
    if (entry == nullptr) continue;
    auto installed = manager->Store().Resolve(entry->plugin, entry->version);
    // A version that fails to resolve, or a manifest value other than exactly "deliver", leaves
    // the route in wake mode.
    route.deliver = installed && installed->manifest.webhook == "deliver";
  }
  return routes;
}

std::vector<std::string> webhookAddrs(const std::vector<webhookRoute>& routes) {
  std::vector<std::string> addrs;
  for (const webhookRoute& route : routes) {
    // The linear search keeps first-seen order and drops blanks. For example, ["a", "", "a", "b"]
    // gives ["a", "b"].
    if (!route.listen.empty() && std::ranges::find(addrs, route.listen) == addrs.end()) {
      addrs.push_back(route.listen);
    }
  }
  return addrs;
}

}  // namespace pluginhost

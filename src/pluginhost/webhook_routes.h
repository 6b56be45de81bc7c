// Where webhook callbacks for plugin instances are accepted: one route per
// instance with a webhook and a secret, on the configured listen address.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace pluginhost {

class PluginManager;

struct webhookRoute {
  std::string path{};         // "/plugin/" + instance id; the secret follows it
  std::string secret{};       // the instance's webhook_secret
  std::string listen{};       // webhooks.listen as written
  std::string instance_id{};
  bool deliver = false;     // hand the callback to the plugin; otherwise wake it
};

// The routes of `cfg` in wake mode: none when webhooks.listen is empty;
// otherwise one per instance with a webhook and a secret, enabled or not.
std::vector<webhookRoute> webhookRoutes(const config::Config& cfg);

// webhookRoutes, with deliver mode for each instance whose installed plugin
// version asks for it in its manifest. Without a manager every route wakes.
std::vector<webhookRoute> pluginWebhookRoutes(const config::Config& cfg,
                                              const PluginManager* manager);

// The distinct non-empty listen addresses, in route order.
std::vector<std::string> webhookAddrs(const std::vector<webhookRoute>& routes);

}  // namespace pluginhost

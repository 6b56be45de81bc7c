// What a webhook callback does once it has proved itself: in deliver mode
// the plugin gets it ("vorn/webhook") and the events it returns are
// forwarded at once; in wake mode the run loop polls the instance early.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "natslink/requester.h"

namespace pluginhost {

class PluginManager;

// Hands one callback to the plugin of instance `instance_id` and forwards
// the events it returns (the watermark is not touched). True when the
// plugin took it and every valid event it returned reached the middleware;
// false when the instance is not configured, disabled or not running, the
// plugin refused the callback, or forwarding failed, each logged (but the
// silent not-configured and disabled cases), so the sender delivers again.
bool deliverCallback(const base::Context& ctx, natslink::Requester& link,
                     const PluginManager* manager, const config::Config& cfg,
                     const std::string& token, const std::string& version,
                     const std::string& instance_id, const nlohmann::json& headers,
                     const std::string& body);

// Whether a poll of `instance_id` woken now would reach its plugin: the
// instance is configured, enabled, running and declares "vorn/poll".
bool pollable(const PluginManager* manager, const config::Config& cfg,
              const std::string& instance_id);

}  // namespace pluginhost

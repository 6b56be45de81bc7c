/*
 * Connects webhook callbacks to running plugin instances. Both functions first resolve the id to
 * an enabled configured entry and then to the manager's live instance. deliverCallback calls the
 * plugin's "vorn/webhook" method with the carried headers and body, decodes the events it returns
 * and forwards them. pollable only checks that the instance is running and declares polling.
 */
#include "pluginhost/webhook_delivery.h"

#include <chrono>

#include "base/log.h"
#include "pluginhost/entries.h"
#include "pluginhost/events.h"
#include "pluginhost/manager.h"

namespace pluginhost {
namespace {

constexpr auto kDeliverLimit = std::chrono::seconds(30);

// The entry of an enabled instance with this id; null otherwise.
const config::PluginInstance* EnabledEntry(const config::Config& cfg, const std::string& id) {
  const config::PluginInstance* entry = instanceOf(cfg, id);
  return entry != nullptr && entry->IsEnabled() ? entry : nullptr;
}

}  // namespace

bool deliverCallback(const base::Context& ctx, natslink::Requester& link,
                     const PluginManager* manager, const config::Config& cfg,
                     const std::string& token, const std::string& version,
                     const std::string& instance_id, const nlohmann::json& headers,
                     const std::string& body) {
  const config::PluginInstance* entry = EnabledEntry(cfg, instance_id);
  if (manager == nullptr || entry == nullptr) return false;
  const std::shared_ptr<plugin::Instance> inst = manager->InstanceOf(*entry);
  if (!inst) {
    base::Log("plugin {}: callback arrived while the connection is down", entry->slug);
    return false;
  }
  // The lambda lets TRY return early from either the call or the decode into a single Result. The
  // 30-second limit is layered on ctx, so the call also ends when ctx ends.
  auto events = [&]() -> base::Result<std::vector<PluginEvent>> {
    auto [call_ctx, cancel] = base::WithTimeout(ctx, kDeliverLimit);
    const nlohmann::json result =
        TRY(inst->Call(call_ctx, "vorn/webhook", {{"headers", headers}, {"body", body}}));
    return decodeEvents(result);
  }();
  if (!events) {
    base::Log("plugin {}: callback refused: {}", entry->slug, events.error().message());
    return false;
  }
  // Forwarding runs on the outer ctx, not call_ctx, so the 30-second limit covers only the plugin
  // call.
  const Forwarding done = forwardEvents(ctx, link, *entry, token, version, *events);
  if (!done.sent.empty()) {
    base::Log("plugin {}: {} request(s) from a callback", entry->slug, done.sent.size());
  }
  // A callback that yields no events still counts as taken; only a forwarding failure turns the
  // result false.
  return !done.failed;
}

bool pollable(const PluginManager* manager, const config::Config& cfg,
              const std::string& instance_id) {
  const config::PluginInstance* entry = EnabledEntry(cfg, instance_id);
  if (manager == nullptr || entry == nullptr) return false;
  const std::shared_ptr<plugin::Instance> inst = manager->InstanceOf(*entry);
  // A null instance short-circuits before State or Info is read.
  return inst && inst->State().status == plugin::Status::kRunning && inst->Info().polls;
}

}  // namespace pluginhost

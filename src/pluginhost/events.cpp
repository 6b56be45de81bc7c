/*
 * Polls plugin instances for events and forwards them one at a time to the middleware over a
 * request link. pollPluginEvents walks the configuration and hands each enabled, running, polling
 * instance to PollOne. PollOne reads the instance's stored watermark, calls vorn/poll with it and
 * passes the decoded events to forwardEvents. It then stores the watermark that highWatermark
 * derives from the event times and the per-event handled flags. Each plugin call and each forward
 * request gets its own 30 s limit under the caller's context.
 */
#include "pluginhost/events.h"

#include <chrono>

#include "base/log.h"
#include "natslink/service.h"
#include "pluginhost/manager.h"
#include "pluginhost/watermark.h"

namespace pluginhost {
namespace {

// Each limit covers one request, not a whole round: a round over several instances, each with
// several events, can take far longer.
constexpr auto kPollLimit = std::chrono::seconds(30);
constexpr auto kForwardLimit = std::chrono::seconds(30);

// One instance's poll: the plugin asked for events after its watermark, the
// events forwarded, the watermark moved over what was dealt with.
void PollOne(const base::Context& ctx, natslink::Requester& link, plugin::Instance& inst,
             const config::PluginInstance& entry, const std::string& state_dir,
             const std::string& token, const std::string& version) {
  auto since = loadInstanceWatermark(state_dir, entry.id);
  // Returning here leaves the stored watermark untouched, so the next round starts from the same
  // point.
  if (!since) {
    base::Log("plugin {}: read watermark: {} (not polled this round)", entry.slug,
              since.error().message());
    return;
  }
  // The lambda scopes the poll timeout: its cancel runs when the lambda returns, before forwarding
  // starts with limits of its own.
  auto events = [&]() -> base::Result<std::vector<PluginEvent>> {
    auto [poll_ctx, cancel] = base::WithTimeout(ctx, kPollLimit);
    const nlohmann::json result = TRY(inst.Call(poll_ctx, "vorn/poll", {{"since", *since}}));
    return decodeEvents(result);
  }();
  if (!events) {
    base::Log("plugin {}: poll failed: {}", entry.slug, events.error().message());
    return;
  }
  const Forwarding done = forwardEvents(ctx, link, entry, token, version, *events);
  // The log counts distinct ids: two sent events with id "a" and one with "b" log 2.
  const std::set<std::string> distinct(done.sent.begin(), done.sent.end());
  if (!distinct.empty()) {
    base::Log("plugin {}: {} request(s) forwarded", entry.slug, distinct.size());
  }
  // One step per event, in the plugin's order; events never reached after a failed forward carry
  // false here.
  std::vector<WatermarkStep> steps;
  steps.reserve(events->size());
  for (std::size_t i = 0; i < events->size(); ++i) {
    steps.push_back({(*events)[i].at, done.handled[i]});
  }
  saveInstanceWatermark(state_dir, entry.id, highWatermark(*since, steps));
}

}  // namespace

Forwarding forwardEvents(const base::Context& ctx, natslink::Requester& link,
                         const config::PluginInstance& entry, const std::string& token,
                         const std::string& version, const std::vector<PluginEvent>& events) {
  Forwarding out;
  // Every event starts unhandled, so after an early return the events never reached stay false.
  out.handled.assign(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const PluginEvent& event = events[i];
    // An invalid event is never sent, but it still counts as handled, so the watermark may pass
    // it.
    if (auto valid = event.validate(); !valid) {
      base::Log("plugin {}: {} (skipped)", entry.slug, valid.error().message());
      out.handled[i] = true;
      continue;
    }
    // A fresh 30 s limit for each event, derived from ctx, so cancelling ctx also ends the request
    // in flight.
    auto [send_ctx, cancel] = base::WithTimeout(ctx, kForwardLimit);
    auto sent = link.Request(send_ctx, natslink::CommandSubject(natslink::kOpEvent),
                             buildPluginEventPayload(token, version, entry, event));
    if (!sent) {
      base::Log("plugin {}: report {}: {}", entry.slug, event.id, sent.error().message());
      // Returning at once leaves handled false for this event and for every later one.
      out.failed = true;
      return out;
    }
    out.handled[i] = true;
    out.sent.push_back(event.id);
  }
  return out;
}

void pollPluginEvents(const base::Context& ctx, natslink::Requester& link,
                      const PluginManager* manager, const config::Config& cfg,
                      const std::string& state_dir, const std::string& token,
                      const std::string& version, const std::set<std::string>* only) {
  if (manager == nullptr) return;
  for (const config::PluginInstance& entry : cfg.plugins) {
    // Checked before each instance, so a cancelled context ends the round between polls as well as
    // inside them.
    if (ctx.Done()) return;
    if (!entry.IsEnabled() || (only != nullptr && !only->contains(entry.id))) continue;
    // InstanceOf gives null unless a running instance has this id and the same slug; instances
    // that do not poll are skipped too.
    const std::shared_ptr<plugin::Instance> inst = manager->InstanceOf(entry);
    if (!inst || !inst->Info().polls) continue;
    PollOne(ctx, link, *inst, entry, state_dir, token, version);
  }
}

}  // namespace pluginhost

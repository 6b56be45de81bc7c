// Plugin events: polling the instances that declare "vorn/poll" for events
// after their watermark, and forwarding valid events to the middleware as
// connector_event requests, one after another.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "natslink/requester.h"
#include "pluginhost/plugin_event.h"

namespace pluginhost {

class PluginManager;

// What forwardEvents did with a list of events.
struct Forwarding {
  std::vector<bool> handled;          // per event: forwarded, or skipped as invalid
  std::vector<std::string> sent;      // ids of the events the middleware took, in order
  bool failed = false;                // an event could not be forwarded
};

// Validates and forwards `events` of `entry` in order. An invalid event is
// logged "plugin <slug>: <problem> (skipped)" and counts as handled. The
// first event the middleware refuses or cannot take is logged
// "plugin <slug>: report <id>: <error>" and ends the walk: each request may
// take 30 s, and the events after it will be asked for again anyway.
Forwarding forwardEvents(const base::Context& ctx, natslink::Requester& link,
                         const config::PluginInstance& entry, const std::string& token,
                         const std::string& version, const std::vector<PluginEvent>& events);

// Polls the enabled instances of `cfg` (only those in `only`, when given)
// that run and declare "vorn/poll", forwards their events and moves each
// one's watermark over what was dealt with. Runs on the run loop's thread;
// problems are logged. Nothing happens without a manager.
void pollPluginEvents(const base::Context& ctx, natslink::Requester& link,
                      const PluginManager* manager, const config::Config& cfg,
                      const std::string& state_dir, const std::string& token,
                      const std::string& version, const std::set<std::string>* only);

}  // namespace pluginhost

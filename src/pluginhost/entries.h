// Finding a plugin instance's configuration entry by its id.
#pragma once

#include <algorithm>
#include <string_view>

#include "config/config.h"

namespace pluginhost {

// The first entry of cfg.plugins with this id, enabled or not; null when none.
inline const config::PluginInstance* instanceOf(const config::Config& cfg, std::string_view id) {
  auto it = std::ranges::find(cfg.plugins, id, &config::PluginInstance::id);
  return it == cfg.plugins.end() ? nullptr : &*it;
}

}  // namespace pluginhost

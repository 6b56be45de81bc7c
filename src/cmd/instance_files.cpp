// The instance commands that read or rewrite only the configuration file:
// list, show, rm, enable and disable.
#include <fmt/format.h>

#include <iostream>

#include "cmd/instance.h"

namespace cmd::instance {
namespace {

const char* stateWord(bool enabled) {
  return enabled ? "включено" : "выключено";
}

}  // namespace

void list(const Invocation& in) {
  const config::Config cfg = mustLoadLenient(in.flags.config).cfg;
  // Prints one row per instance in file order: the id, then slug, plugin and version padded to 16,
  // 10 and 8 columns, then the state word. An alias adds an indented second line.
  for (const config::PluginInstance& p : cfg.plugins) {
    std::cout << fmt::format("{}  {:<16} {:<10} {:<8} {}\n", p.id, p.slug, p.plugin, p.version,
                             stateWord(p.IsEnabled()));
    if (!p.alias.empty()) std::cout << fmt::format("           {}\n", p.alias);
  }
}

void show(const Invocation& in) {
  const config::Config cfg = mustLoadLenient(in.flags.config).cfg;
  std::cout << viewText(cfg.plugins[instanceByRef(cfg, in.ref)]) << "\n";
}

void remove(const Invocation& in) {
  config::Snapshot snap = mustLoadLenient(in.flags.config);
  // The instance is copied rather than referenced, because erase_if removes the element while its
  // id and slug are still needed afterwards.
  const config::PluginInstance gone = snap.cfg.plugins[instanceByRef(snap.cfg, in.ref)];
  if (in.flags.dry_run) {
    std::cout << fmt::format("будет удалено: {} ({})\n", gone.slug, gone.id);
    return;
  }
  // Removes by id, so every instance carrying that id goes, not only the one found.
  std::erase_if(snap.cfg.plugins, [&](const config::PluginInstance& p) { return p.id == gone.id; });
  mustWrite(in.flags.config, snap.cfg, snap.fingerprint);
  std::cout << fmt::format("удалено: {}\n", gone.slug);
}

void enable(const Invocation& in, bool enabled) {
  config::Snapshot snap = mustLoadLenient(in.flags.config);
  config::PluginInstance& p = snap.cfg.plugins[instanceByRef(snap.cfg, in.ref)];
  // Only the flag changes; the write goes through the same fingerprint check as the other file
  // commands.
  p.enabled = enabled;
  const std::string slug = p.slug;
  mustWrite(in.flags.config, snap.cfg, snap.fingerprint);
  std::cout << fmt::format("{}: {}\n", slug, stateWord(enabled));
}

}  // namespace cmd::instance

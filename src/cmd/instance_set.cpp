// connector instance set [ref]: creates or changes an instance, its plugin
// version, names and settings, checked against the version's settings
// schema before anything is written.
#include <fmt/format.h>

#include <iostream>

#include "admin/instance_edit.h"
#include "base/text.h"
#include "cmd/fatal.h"
#include "cmd/instance.h"
#include "cmd/instance_coerce.h"
#include "config/ids.h"

namespace cmd::instance {
namespace {

// The instance that `ref` names, or a new one appended to `cfg`.
std::size_t findOrCreate(config::Config& cfg, const Invocation& in) {
  // An empty ref never matches, so set without a ref always creates a new instance; a ref that
  // matches nothing also creates one.
  for (std::size_t i = 0; i < cfg.plugins.size(); ++i) {
    if (!in.ref.empty() && (cfg.plugins[i].id == in.ref || cfg.plugins[i].slug == in.ref)) {
      return i;
    }
  }
  if (in.flags.plugin.empty() || in.flags.version.empty()) {
    fatal("a new instance needs --plugin and --version");
  }
  // The new instance gets a fresh id; its slug stays empty until set derives it.
  cfg.plugins.push_back({.id = config::NewInstanceID(),
                         .plugin = in.flags.plugin,
                         .version = in.flags.version});
  return cfg.plugins.size() - 1;
}

void applyNames(config::PluginInstance& p, const Flags& f) {
  // Empty flags leave the field as it was, so a flag cannot clear a value.
  if (!f.plugin.empty()) p.plugin = f.plugin;
  if (!f.version.empty()) p.version = f.version;
  if (!f.alias.empty()) p.alias = f.alias;
  if (!f.dev_project.empty()) p.dev_project = f.dev_project;
}

void applySettings(config::PluginInstance& p, const bundle::Manifest& manifest,
                   const std::vector<std::string>& settings) {
  const bundle::Schema* schema = manifest.schema ? &*manifest.schema : nullptr;
  for (const std::string& setting : settings) {
    // Splits at the first '=': "url=a=b" sets key "url" to "a=b".
    const std::size_t eq = setting.find('=');
    if (eq == std::string::npos) fatal("--set expects key=value, got {}", base::Quote(setting));
    const std::string key = setting.substr(0, eq);
    p.config[key] = coerce(schema, key, setting.substr(eq + 1));
  }
}

}  // namespace

void set(const Invocation& in) {
  config::Snapshot snap = mustLoadLenient(in.flags.config);
  const bundle::Store store = pluginStore(snap.cfg);
  const std::size_t index = findOrCreate(snap.cfg, in);
  config::PluginInstance& p = snap.cfg.plugins[index];
  applyNames(p, in.flags);
  // A slug is derived for a new instance, and derived again whenever --alias is given.
  if (p.slug.empty() || !in.flags.alias.empty()) p.slug = admin::DeriveSlug(snap.cfg, p);
  // Resolved after applyNames, so --plugin and --version choose the manifest whose schema types
  // and validates the settings.
  auto installed = store.Resolve(p.plugin, p.version);
  if (!installed) fatal("{}", installed.error().message());
  applySettings(p, installed->manifest, in.flags.set);
  if (auto valid = installed->manifest.ValidateConfig(p.config); !valid) {
    fatal("{}", valid.error().message());
  }
  // Dry run comes after validation, so what it shows has passed the schema.
  if (in.flags.dry_run) {
    std::cout << fmt::format("проверено, записано НЕ будет:\n{}\n", viewText(p));
    return;
  }
  const std::string slug = p.slug, id = p.id;
  mustWrite(in.flags.config, snap.cfg, snap.fingerprint);
  std::cout << fmt::format("сохранено: {} ({})\n", slug, id);
}

}  // namespace cmd::instance

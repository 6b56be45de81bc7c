/*
 * Builds the pieces every instance edit shares: secret-file paths and their writes under the state
 * directory, a credential's kind and configuration record chosen from the manifest's declaration,
 * replacement of a credential by name, a slug that clashes with no other instance, and a JSON view
 * without secrets. WriteSecretFile calls MakeSecretsDir, which calls SecretsDir, so a caller only
 * supplies a name from SecretFileName. CredentialKind's result is meant for CredentialRecord,
 * which picks the fields to fill from it. No function keeps state between calls.
 */
#include "admin/instance_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "config/ids.h"
#include "identity/state.h"

namespace admin {

std::string SecretsDir(const std::string& state_dir) {
  return state_dir + "/secrets";
}

base::Result<std::string> MakeSecretsDir(const std::string& state_dir) {
  // Without this, an unset state directory would put secrets in /secrets.
  if (state_dir.empty()) return base::Failf("no state_dir is set, so there is nowhere to keep secrets");
  const std::string dir = SecretsDir(state_dir);
  // A failure to create the folder returns through TRY, so no path is handed out for a folder that
  // does not exist.
  TRY(identity::MakeStateDir(dir));
  return dir;
}

std::string SecretFileName(std::string_view plugin, std::string_view instance_id,
                           std::string_view credential) {
  // Example: plugin "jira", id "a1" and credential "api" give "jira-a1-api.token"; the parts are
  // joined as given, without escaping.
  return fmt::format("{}-{}-{}.token", plugin, instance_id, credential);
}

base::Result<std::string> WriteSecretFile(const std::string& state_dir, std::string_view name,
                                          std::string_view value) {
  // TRY unwraps the folder path or returns its error, so no file is written when the folder cannot
  // be made.
  const std::string path = TRY(MakeSecretsDir(state_dir)) + "/" + std::string(name);
  TRY(base::WriteFileAtomic(path, value, 0600));
  return path;
}

const bundle::CredSpec* FindCredSpec(const bundle::Manifest& manifest, std::string_view name) {
  // The projection compares each CredSpec's name and stops at the first match, so with duplicate
  // names the earliest declaration wins.
  const auto it = std::ranges::find(manifest.creds, name, &bundle::CredSpec::name);
  return it == manifest.creds.end() ? nullptr : &*it;
}

std::string CredentialKind(const bundle::CredSpec* spec, std::string_view user) {
  // Example: kinds {"bearer", "basic"} with user "ann" give "basic"; the same kinds with an empty
  // user give "bearer", the front entry.
  if (spec == nullptr || spec->kinds.empty()) return "bearer";
  if (!user.empty() && std::ranges::find(spec->kinds, "basic") != spec->kinds.end()) {
    return "basic";
  }
  return spec->kinds.front();
}

config::InstanceCredential CredentialRecord(std::string_view name, std::string_view kind,
                                            std::string_view user, const bundle::CredSpec* spec,
                                            const std::string& file) {
  config::InstanceCredential c;
  c.name = name;
  c.kind = kind;
  c.token_file = file;
  if (kind == "basic") {
    c.username = user;
    c.password_file = file;
  } else if (spec != nullptr) {
    // Only non-basic kinds carry the declared header; a basic record leaves header at its default.
    c.header = spec->header;
  }
  return c;
}

void PutCredential(config::PluginInstance& instance, const config::InstanceCredential& credential) {
  bool replaced = false;
  // The loop does not stop at the first match, so duplicate entries stay separate and each is
  // overwritten; the list only grows when no name matched.
  for (config::InstanceCredential& c : instance.credentials) {
    if (c.name != credential.name) continue;
    c = credential;
    replaced = true;
  }
  if (!replaced) instance.credentials.push_back(credential);
}

std::string DeriveSlug(const config::Config& cfg, const config::PluginInstance& instance) {
  std::set<std::string> taken;
  for (const config::PluginInstance& other : cfg.plugins) {
    // The instance's own current slug is not put in `taken`, so it does not count as a clash with
    // itself on a re-save.
    if (other.id != instance.id) taken.insert(other.slug);
  }
  return config::UniqueSlugFor(instance.alias.empty() ? instance.plugin : instance.alias, taken);
}

nlohmann::json redact(const config::PluginInstance& instance) {
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [key, value] : instance.config) settings[key] = value;
  nlohmann::json credentials = nlohmann::json::array();
  for (const config::InstanceCredential& c : instance.credentials) {
    credentials.push_back({{"name", c.name}, {"kind", c.kind}, {"token_file", c.token_file}});
  }
  return {{"id", instance.id},
          {"plugin", instance.plugin},
          {"version", instance.version},
          {"alias", instance.alias},
          {"slug", instance.slug},
          {"dev_project", instance.dev_project},
          {"enabled", instance.IsEnabled()},
          {"config", std::move(settings)},
          {"credentials", std::move(credentials)}};
}

}  // namespace admin

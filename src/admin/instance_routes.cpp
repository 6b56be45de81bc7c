/*
 * Implements the /api/instances handlers, each reaching the configuration and plugin host through
 * the server's options. Writes follow one order: decode the body, load the configuration
 * leniently, check against the plugin's manifest, build the new record, save with SaveIf against
 * the fingerprint the request sent, then applyPlugins reloads the file strictly and syncs the
 * host. A 409 means the file changed since that fingerprint was taken. Check and log only query
 * the plugin host and change nothing on disk. Without a plugin host every handler answers 400,
 * except log, which answers an empty list.
 */
#include "admin/instance_routes.h"

#include <algorithm>
#include <filesystem>

#include "admin/instance_edit.h"
#include "admin/request_body.h"
#include "admin/server.h"
#include "config/ids.h"
#include "config/load.h"
#include "config/save.h"
#include "base/text.h"

namespace admin {
namespace {

// Upper bound for one connection check; WithTimeout derives a context from the request's that
// expires after it.
constexpr auto kCheckTime = std::chrono::seconds(30);

// Every error answer from these handlers has the shape {"ok": false, "error": message}.
Response failure(int status, const std::string& message) {
  return writeJSON(status, {{"ok", false}, {"error", message}});
}

Response badRequest() { return failure(400, "bad request"); }

// The decoded save request. enabled and webhook stay unset when absent, so a save can tell "not
// sent" from false; credentials maps a credential name to a new secret, credential_users maps it
// to a user name.
struct instanceReq {
  std::string id, plugin, version, alias, dev_project, fingerprint;
  std::optional<bool> enabled, webhook;
  nlohmann::json config = nlohmann::json::object();
  std::map<std::string, std::string> credentials, credential_users;
};

// A flag the request may leave out: absent (or null) stays unset.
bool readFlag(const nlohmann::json& body, std::string_view key, std::optional<bool>& out) {
  bool value = false;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // A present, non-null value goes through ReadField, and its failure rejects the whole request.
  if (!ReadField(body, key, value)) return false;
  out = value;
  return true;
}

std::optional<instanceReq> decodeInstanceReq(std::string_view text) {
  // Any one field that fails to read makes the result nullopt and the caller answer 400; an array
  // or scalar config is refused by the is_object check.
  const auto body = ParseBody(text);
  instanceReq r;
  if (!body || !ReadField(*body, "id", r.id) || !ReadField(*body, "plugin", r.plugin) ||
      !ReadField(*body, "version", r.version) || !ReadField(*body, "alias", r.alias) ||
      !ReadField(*body, "dev_project", r.dev_project) ||
      !ReadField(*body, "fingerprint", r.fingerprint) || !readFlag(*body, "enabled", r.enabled) ||
      !readFlag(*body, "webhook", r.webhook) || !ReadField(*body, "config", r.config) ||
      !r.config.is_object() || !ReadField(*body, "credentials", r.credentials) ||
      !ReadField(*body, "credential_users", r.credential_users)) {
    return std::nullopt;
  }
  return r;
}

// Applies the written configuration to the running instances before the
// answer. A configuration that does not load strictly is left to the run
// loop's own reload, which says why.
void applyPlugins(const Server& server) {
  // The file's modification time is read before the load; when it cannot be read, Sync gets
  // nullopt instead of a time.
  std::error_code ec;
  const auto read_at = std::filesystem::last_write_time(server.options().cfg_path, ec);
  auto cfg = config::Load(server.options().cfg_path);
  // A configuration that fails the strict Load skips Sync, so running instances keep what they
  // had.
  if (cfg) server.options().plugins->Sync(*cfg, ec ? std::nullopt : std::optional(read_at));
}

// A missing key reads as an empty string, which callers treat as "nothing sent".
std::string lookupText(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The webhook secret of a saved instance: kept while webhooks stay on, a
// fresh one when they are switched on, none when they are off.
std::string webhookSecret(const instanceReq& r, const config::PluginInstance* previous) {
  // Examples: webhook unset or false gives ""; true with a previous secret "s1" keeps "s1"; true
  // for a new instance, or one without a secret, draws a fresh id as the secret.
  if (!r.webhook.value_or(false)) return {};
  if (previous != nullptr && !previous->webhook_secret.empty()) return previous->webhook_secret;
  return config::NewInstanceID();
}

Response instanceSave(const Server& server, const Request& request) {
  auto r = decodeInstanceReq(request.body);
  // An undecodable body and a server without a plugin host both answer 400 before the
  // configuration is read.
  if (!r || server.options().plugins == nullptr) return badRequest();
  auto cfg = config::LoadLenient(server.options().cfg_path);
  if (!cfg) return failure(500, cfg.error().message());
  // The plugin and version must resolve in the local store; otherwise the store's message is
  // answered with 400.
  auto installed = server.options().plugins->Store().Resolve(r->plugin, r->version);
  if (!installed) return failure(400, installed.error().message());
  const bundle::Manifest& manifest = installed->manifest;
  config::ValueMap settings;
  // The request's config object is copied into a ValueMap so the manifest can check it before
  // anything is written.
  for (const auto& [key, value] : r->config.items()) settings[key] = value;
  if (auto valid = manifest.ValidateConfig(settings); !valid) {
    return failure(400, valid.error().message());
  }

  // An empty id means a new instance and gets a fresh id; a sent id either matches an existing
  // instance, making this an edit, or creates one with that id.
  config::PluginInstance next{.id = r->id.empty() ? config::NewInstanceID() : r->id,
                              .plugin = r->plugin,
                              .version = r->version,
                              .alias = r->alias,
                              .dev_project = r->dev_project,
                              .enabled = r->enabled,
                              .config = std::move(settings),
                              .webhook = r->webhook};
  // The slug is derived from the sent alias on every save, so changing the alias can change the
  // slug.
  next.slug = DeriveSlug(*cfg, next);
  // previous points into cfg->plugins; it stays valid because cfg->plugins is not changed until
  // after the credentials loop has finished with it.
  const config::PluginInstance* previous = nullptr;
  for (const auto& inst : cfg->plugins) {
    if (inst.id == next.id) {
      previous = &inst;
      break;
    }
  }
  // The page never sends the flag: an edit keeps what the file says.
  if (!r->enabled && previous != nullptr) next.enabled = previous->enabled;
  next.webhook_secret = webhookSecret(*r, previous);
  // A manifest with webhook "none" clears both the flag and the secret, whatever the request
  // asked.
  if (manifest.webhook == "none") {
    next.webhook.reset();
    next.webhook_secret.clear();
  }
  // A save that would be refused must not replace the secret files the
  // configuration in force refers to; the write below checks again.
  if (auto current = config::Fingerprint(server.options().cfg_path);
      !current || *current != r->fingerprint) {
    return failure(409, std::string(config::kConfigChanged.text()) +
                            ": reload and re-apply your change");
  }
  // Only credentials the manifest declares are stored: request names it does not declare are
  // ignored, and previous records it no longer declares are dropped.
  for (const bundle::CredSpec& spec : manifest.creds) {
    const std::string secret = lookupText(r->credentials, spec.name);
    // The user name is trimmed of surrounding space; the secret is written exactly as sent.
    const std::string user(base::TrimSpace(lookupText(r->credential_users, spec.name)));
    if (!secret.empty()) {
      // The file name depends only on plugin, id and credential name, so re-sending a secret for
      // the same instance rewrites the same file.
      auto file = WriteSecretFile(cfg->state_dir, SecretFileName(next.plugin, next.id, spec.name),
                                  secret);
      if (!file) return failure(500, file.error().message());
      next.credentials.push_back(
          CredentialRecord(spec.name, CredentialKind(&spec, user), user, &spec, *file));
      continue;
    }
    // Without a new secret the previous record is carried over unchanged, file and kind included;
    // only a basic record takes a newly sent user name.
    const config::InstanceCredential* kept = nullptr;
    if (previous != nullptr) {
      auto it = std::ranges::find(previous->credentials, spec.name, &config::InstanceCredential::name);
      if (it != previous->credentials.end()) kept = &*it;
    }
    // A declared credential with neither a new secret nor a previous record is left out of the
    // instance.
    if (kept == nullptr) continue;
    config::InstanceCredential cred = *kept;
    if (!user.empty() && cred.kind == "basic") cred.username = user;
    next.credentials.push_back(std::move(cred));
  }

  // Insert or replace by id; every entry with this id is replaced, as PutCredential does for
  // credentials.
  auto same_id = std::ranges::find(cfg->plugins, next.id, &config::PluginInstance::id);
  if (same_id == cfg->plugins.end()) {
    cfg->plugins.push_back(next);
  } else {
    for (auto& inst : cfg->plugins) {
      if (inst.id == next.id) inst = next;
    }
  }
  // SaveIf compares the fingerprint again at write time, catching a change that landed while the
  // secret files were being written.
  if (auto saved = config::SaveIf(server.options().cfg_path, *cfg, r->fingerprint); !saved) {
    return failure(409, saved.error().message());
  }
  // Runs only after a successful save, so the host is never synced to a configuration that was not
  // written.
  applyPlugins(server);
  // The answer carries the id, which a caller needs after creating an instance, and the slug
  // actually chosen.
  return writeJSON(200, {{"ok", true}, {"id", next.id}, {"slug", next.slug}});
}

Response instanceDelete(const Server& server, const Request& request) {
  std::string id, fingerprint;
  const auto body = ParseBody(request.body);
  if (!body || !ReadField(*body, "id", id) || !ReadField(*body, "fingerprint", fingerprint) ||
      server.options().plugins == nullptr) {
    return badRequest();
  }
  auto cfg = config::LoadLenient(server.options().cfg_path);
  if (!cfg) return failure(500, cfg.error().message());
  // Removing an id that is not present still saves and answers ok.
  std::erase_if(cfg->plugins, [&](const config::PluginInstance& inst) { return inst.id == id; });
  if (auto saved = config::SaveIf(server.options().cfg_path, *cfg, fingerprint); !saved) {
    return failure(409, saved.error().message());
  }
  applyPlugins(server);
  return writeJSON(200, {{"ok", true}});
}

Response instanceUpgrade(const Server& server, const Request& request) {
  std::string id, version, fingerprint;
  const auto body = ParseBody(request.body);
  if (!body || !ReadField(*body, "id", id) || !ReadField(*body, "version", version) ||
      !ReadField(*body, "fingerprint", fingerprint) || server.options().plugins == nullptr) {
    return badRequest();
  }
  auto cfg = config::LoadLenient(server.options().cfg_path);
  if (!cfg) return failure(500, cfg.error().message());
  auto found = std::ranges::find(cfg->plugins, id, &config::PluginInstance::id);
  // An unknown id answers 404 before any store lookup.
  if (found == cfg->plugins.end()) return failure(404, "нет такого подключения");
  // The old version is kept for the answer before the record changes.
  const std::string from = found->version;
  auto installed = server.options().plugins->Store().Resolve(found->plugin, version);
  if (!installed) return failure(400, installed.error().message());
  // The instance's current settings must pass the target version's ValidateConfig, so an upgrade
  // never saves settings that check refuses.
  if (auto fits = installed->manifest.ValidateConfig(found->config); !fits) {
    return failure(400, "настройки этого подключения не подходят версии " + version + ": " +
                            fits.error().message());
  }
  // Only the version changes; alias, slug, credentials and webhook stay as they were.
  for (auto& inst : cfg->plugins) {
    if (inst.id == id) inst.version = version;
  }
  if (auto saved = config::SaveIf(server.options().cfg_path, *cfg, fingerprint); !saved) {
    return failure(409, saved.error().message());
  }
  applyPlugins(server);
  return writeJSON(200, {{"ok", true}, {"id", id}, {"from", from}, {"to", version}});
}

Response instanceCheck(const Server& server, const Request& request) {
  std::string id;
  const auto body = ParseBody(request.body);
  if (!body || !ReadField(*body, "id", id) || server.options().plugins == nullptr) {
    return badRequest();
  }
  auto [ctx, cancel] = base::WithTimeout(request.ctx, kCheckTime);
  auto result = server.options().plugins->Check(ctx, id);
  // A failed check still answers 200 with ok false, so the HTTP status only reports problems with
  // the request itself.
  if (!result) return writeJSON(200, {{"ok", false}, {"error", result.error().message()}});
  return writeJSON(200, {{"ok", true}, {"result", *result}});
}

Response instanceLog(const Server& server, const Request& request) {
  const PluginHost* host = server.options().plugins;
  if (host == nullptr) return writeJSON(200, {{"lines", nlohmann::json::array()}});
  nlohmann::json lines = nlohmann::json::array();
  // A missing id query is passed to Log as an empty string.
  for (const plugin::LogLine& line : host->Log(request.Query("id").value_or(""))) {
    lines.push_back(plugin::LogLineJSON(line));
  }
  return writeJSON(200, {{"lines", std::move(lines)}});
}

}  // namespace

// Each route's lambda keeps a pointer to the server, so the server must outlive the router; every
// route is registered with Access::kToken.
void instanceRoutes(Router& router, const Server& server) {
  const Server* s = &server;
  auto route = [&](std::string path, Response (*handler)(const Server&, const Request&)) {
    router.Add(std::move(path), Access::kToken,
               [s, handler](const Request& r) { return handler(*s, r); });
  };
  route("/api/instances/save", instanceSave);
  route("/api/instances/upgrade", instanceUpgrade);
  route("/api/instances/delete", instanceDelete);
  route("/api/instances/check", instanceCheck);
  route("/api/instances/log", instanceLog);
}

}  // namespace admin

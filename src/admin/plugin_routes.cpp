/*
 * Serves the plugin and catalogue API and registers the instance routes beside it. pluginsState
 * merges the store's listing, the configuration read leniently and the host's runtime reports into
 * one answer; catalogList prefers a live catalogue and falls back to the cached one; pluginInstall
 * fetches a fresh catalogue, downloads the bundle into the store's root, installs it for the
 * requested name and version, then records it. Handlers take the catalogue and plugin host from
 * the server's options and answer in JSON even when one is missing.
 */
#include "admin/plugin_routes.h"

#include <nlohmann/json.hpp>

#include "admin/instance_routes.h"
#include "admin/request_body.h"
#include "admin/server.h"
#include "config/load.h"

namespace admin {
namespace {

// Catalogue reads get 30 s; an install gets 300 s shared by the fetch and the download.
constexpr auto kCatalogueTime = std::chrono::seconds(30);
constexpr auto kInstallTime = std::chrono::seconds(300);

Response failure(int status, const std::string& message) {
  return writeJSON(status, {{"ok", false}, {"error", message}});
}

// The digest is cut to its first 12 characters; a manifest without a schema gives null.
nlohmann::json installedEntry(const bundle::Installed& installed) {
  const bundle::Manifest& m = installed.manifest;
  nlohmann::json creds = nlohmann::json::array();
  for (const bundle::CredSpec& spec : m.creds) {
    // header appears only when declared, so an absent key means no header.
    nlohmann::json cred = {{"name", spec.name}, {"kinds", spec.kinds}};
    if (!spec.header.empty()) cred["header"] = spec.header;
    creds.push_back(std::move(cred));
  }
  return {{"name", m.name},
          {"version", m.version},
          {"summary", m.summary},
          {"publisher", m.publisher},
          {"digest", installed.digest.substr(0, 12)},
          {"host_api", m.host_api},
          {"schema", m.schema ? m.schema->ToJSON() : nlohmann::json()},
          {"credentials", std::move(creds)},
          {"webhook", m.webhook}};
}

// What the page's edit form starts from; never a token or a password.
nlohmann::json instanceConfig(const config::PluginInstance& inst, const config::Webhooks& hooks) {
  nlohmann::json users = nlohmann::json::object();
  for (const config::InstanceCredential& cred : inst.credentials) {
    // Only credentials with a user name appear, keyed by credential name.
    if (!cred.username.empty()) users[cred.name] = cred.username;
  }
  const bool webhook = inst.WebhookEnabled();
  std::string url;
  if (webhook && !hooks.listen.empty()) {
    url = "http://" + hooks.Address() + "/plugin/" + inst.id + "/" + inst.webhook_secret;
  }
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [key, value] : inst.config) settings[key] = value;
  // Unset enabled and empty config come out as null here, where redact gives true and {}.
  return {{"id", inst.id},
          {"plugin", inst.plugin},
          {"version", inst.version},
          {"alias", inst.alias},
          {"slug", inst.slug},
          {"dev_project", inst.dev_project},
          {"enabled", inst.enabled ? nlohmann::json(*inst.enabled) : nlohmann::json()},
          {"config", inst.config.empty() ? nlohmann::json() : settings},
          {"credential_users", std::move(users)},
          {"webhook", webhook},
          {"webhook_url", url}};
}

Response pluginsState(const Server& server) {
  const PluginHost* host = server.options().plugins;
  if (host == nullptr) return writeJSON(200, {{"enabled", false}});
  nlohmann::json installed = nlohmann::json::array();
  // A store that fails to list gives an empty installed list rather than an error.
  if (auto listed = host->Store().List()) {
    for (const bundle::Installed& one : *listed) installed.push_back(installedEntry(one));
  }
  // An unreadable configuration counts as a default Config, so installed plugins and reports are
  // still answered.
  const config::Config cfg = config::LoadLenient(server.options().cfg_path).value_or(config::Config{});
  nlohmann::json configs = nlohmann::json::array();
  for (const config::PluginInstance& inst : cfg.plugins) {
    configs.push_back(instanceConfig(inst, cfg.webhooks));
  }
  nlohmann::json reports = nlohmann::json::array();
  for (const auto& report : host->Reports()) reports.push_back(pluginhost::ToJSON(report));
  const auto& catalog = server.options().catalog;
  return writeJSON(
      200, {{"enabled", true},
            {"catalog_url", catalog ? catalog->BaseURL() : std::string()},
            {"webhooks", {{"listen", cfg.webhooks.listen}, {"host", cfg.webhooks.host}}},
            {"isolation",
             {{"available", host->Privilege().can_switch_uid}, {"reason", host->Privilege().reason}}},
            {"runtime", {{"installed", host->RuntimeInstalled()}, {"path", host->Runtime()}}},
            {"installed", std::move(installed)},
            {"instances", std::move(reports)},
            {"config", std::move(configs)}});
}

Response catalogList(const Server& server, const Request& request) {
  const auto& catalog = server.options().catalog;
  if (!catalog) {
    return writeJSON(200, {{"available", false},
                           {"error", "no catalogue is configured for this connector"}});
  }
  auto [ctx, cancel] = base::WithTimeout(request.ctx, kCatalogueTime);
  auto live = catalog->Fetch(ctx);
  // A live catalogue wins; otherwise the cached copy is shown with live false and the fetch error,
  // and with no cache the answer is unavailable.
  if (live) return writeJSON(200, {{"available", true}, {"live", true}, {"index", ToJSON(*live)}});
  auto cached = catalog->Cached();
  if (!cached) return writeJSON(200, {{"available", false}, {"error", live.error().message()}});
  return writeJSON(200, {{"available", true},
                         {"live", false},
                         {"index", ToJSON(*cached)},
                         {"error", "showing the last catalogue read: " + live.error().message()}});
}

Response pluginInstall(const Server& server, const Request& request) {
  const auto& catalog = server.options().catalog;
  const PluginHost* host = server.options().plugins;
  std::string name, version;
  const auto body = ParseBody(request.body);
  if (!body || !ReadField(*body, "name", name) || !ReadField(*body, "version", version) ||
      !catalog || host == nullptr) {
    return failure(400, "bad request");
  }
  // Always from a freshly verified catalogue, never the cached one.
  auto [ctx, cancel] = base::WithTimeout(request.ctx, kInstallTime);
  auto index = catalog->Fetch(ctx);
  if (!index) return failure(502, index.error().message());
  // The download uses the version the catalogue entry carries; the install is given the version as
  // requested.
  const auto found = index->Find(name, version);
  if (!found) return failure(404, name + " " + version + " is not in the catalogue");
  const bundle::Store& store = host->Store();
  auto downloaded = catalog->Download(ctx, name, *found->version, store.Root());
  if (!downloaded) return failure(502, downloaded.error().message());
  auto bytes = downloaded->bundle->Map();
  if (!bytes) return failure(502, bytes.error().message());
  // The mapped bundle is installed with its downloaded signature and the name and version the
  // request asked for.
  auto installed = store.Install(*bytes, downloaded->signature, bundle::Wanted{name, version});
  if (!installed) return failure(400, installed.error().message());
  // Record runs only after Install succeeded; its failure answers 500.
  if (auto recorded = store.Record(*installed); !recorded) {
    return failure(500, recorded.error().message());
  }
  return writeJSON(200, {{"ok", true},
                         {"name", installed->manifest.name},
                         {"version", installed->manifest.version},
                         {"digest", installed->digest.substr(0, 12)}});
}

}  // namespace

// /api/plugins ignores the request itself; all three routes require the token, and instanceRoutes
// adds the /api/instances ones.
void pluginRoutes(Router& router, const Server& server) {
  const Server* s = &server;
  router.Add("/api/plugins", Access::kToken, [s](const Request&) { return pluginsState(*s); });
  router.Add("/api/plugins/install", Access::kToken,
             [s](const Request& r) { return pluginInstall(*s, r); });
  router.Add("/api/catalog", Access::kToken, [s](const Request& r) { return catalogList(*s, r); });
  instanceRoutes(router, server);
}

}  // namespace admin

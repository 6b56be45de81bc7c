/*
 * Registers the four setup endpoints, all behind the token check, and implements their handlers
 * over the server's options. State reads the configuration leniently along with its fingerprint,
 * which is what saveSetup's fingerprint check compares against, and reports the settings without
 * tokens. Validate and pair read a JSON body through ParseBody and ReadField, answer 400 for a
 * malformed body, and report failures further on as status 200 with ok false and the message.
 */
#include "admin/setup_routes.h"

#include <nlohmann/json.hpp>

#include "admin/request_body.h"
#include "admin/server.h"
#include "admin/setup_hosts.h"
#include "admin/setup_save.h"
#include "base/host_name.h"
#include "config/load.h"
#include "identity/state.h"

namespace admin {
namespace {

constexpr std::string_view kNewerSectionNote =
    "этот раздел появился в более новой версии коннектора — обновите его.";

Response failed(int status, const std::string& message) {
  return writeJSON(status, {{"ok", false}, {"error", message}});
}

// A newer connector version the catalogue announces; empty without a
// catalogue, without a cached index (no network here) or when none is newer.
std::string coreUpdate(const Server::Options& o) {
  if (!o.catalog) return "";
  auto index = o.catalog->Cached();
  return index ? index->CoreUpdate(o.version) : "";
}

std::string sectionNote(const std::string& key) {
  for (const config::RetiredSection& retired : config::RetiredSections()) {
    // A section this version once read gets its own retirement notice; every other unknown key
    // gets the generic newer-version note.
    if (retired.key == key) return std::string(retired.notice);
  }
  return std::string(kNewerSectionNote);
}

// What the page shows of the configuration; never a token or its source.
Response state(const Server::Options& o) {
  auto snapshot = config::LoadLenientWithFingerprint(o.cfg_path);
  if (!snapshot) return writeJSON(500, {{"error", snapshot.error().message()}});
  const config::Config& cfg = snapshot->cfg;
  nlohmann::json providers = nlohmann::json::array();
  for (const config::Provider& p : cfg.providers) {
    providers.push_back({{"kind", p.kind},
                         {"base_url", p.base_url},
                         {"repos", p.repos.empty() ? nlohmann::json() : nlohmann::json(p.repos)}});
  }
  nlohmann::json ignored = nlohmann::json::array();
  for (const std::string& key : cfg.UnknownSections()) {
    ignored.push_back({{"name", key}, {"note", sectionNote(key)}});
  }
  // Paired means an identity loads from the state directory; with no state directory configured it
  // is false without trying.
  const bool paired = !cfg.state_dir.empty() && identity::Load(cfg.state_dir).has_value();
  return writeJSON(
      200, {{"version", o.version},
            {"core_latest", coreUpdate(o)},
            {"fingerprint", snapshot->fingerprint},
            {"middleware_url",
             cfg.middleware_url.empty() ? std::string(config::kDefaultMiddlewareURL)
                                        : cfg.middleware_url},
            {"state_dir", cfg.state_dir},
            {"webhooks", {{"listen", cfg.webhooks.listen}, {"host", cfg.webhooks.host}}},
            {"paired", paired},
            {"providers", std::move(providers)},
            {"ignored", std::move(ignored)}});
}

// Which repositories a token can see on a git host, before anything is saved.
Response validate(const Request& request) {
  const auto body = ParseBody(request.body);
  // A missing or null key leaves its string empty, and an empty value still goes on to the host
  // checks below.
  std::string kind, base_url, token;
  if (!body || !ReadField(*body, "kind", kind) || !ReadField(*body, "base_url", base_url) ||
      !ReadField(*body, "token", token)) {
    return failed(400, "bad request");
  }
  auto host = SetupHostClient(kind, base_url);
  // A refused host or a failed listing is not a bad request: status 200 with ok false carries the
  // message for the page to show.
  if (!host) return failed(200, host.error().message());
  auto repos = VisibleRepos(request.ctx, **host, token);
  if (!repos) return failed(200, repos.error().message());
  nlohmann::json listed = nlohmann::json::array();
  for (const provider::RepoRef& r : *repos) {
    listed.push_back(
        {{"repo", r.repo}, {"default_branch", r.default_branch}, {"private", r.is_private}});
  }
  return writeJSON(200, {{"ok", true}, {"repos", std::move(listed)}});
}

Response pairHandler(const Server::Options& o, const Request& request) {
  const auto body = ParseBody(request.body);
  std::string code;
  if (!body || !ReadField(*body, "code", code) || code.empty()) {
    return failed(400, "code required");
  }
  // Strict Load, unlike state's lenient read; its error is prefixed with advice to configure and
  // save a provider first.
  auto cfg = config::Load(o.cfg_path);
  if (!cfg) {
    return failed(200, "сначала настройте провайдера и сохраните: " + cfg.error().message());
  }
  // The machine's host name is passed as the label and o.version as the connector version, in
  // PairFunc's order.
  if (auto paired = o.pair(*cfg, code, base::HostName(), o.version); !paired) {
    return failed(200, paired.error().message());
  }
  return writeJSON(200, {{"ok", true}});
}

}  // namespace

void setupRoutes(Router& router, const Server& server) {
  const Server::Options& o = server.options();
  // The lambdas hold a reference to the Server's options, and the router belongs to that same
  // non-copyable Server, so the reference lives as long as the routes.
  router.Add("/api/state", Access::kToken, [&o](const Request&) { return state(o); });
  router.Add("/api/validate", Access::kToken, validate);
  router.Add("/api/save", Access::kToken,
             [&o](const Request& request) { return saveSetup(o.cfg_path, request); });
  router.Add("/api/pair", Access::kToken,
             [&o](const Request& request) { return pairHandler(o, request); });
}

}  // namespace admin

#include "admin/setup_save.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "admin/instance_edit.h"
#include "admin/provider_tokens.h"
#include "admin/request_body.h"
#include "config/load.h"
#include "config/save.h"

namespace admin {
namespace {

struct SaveRequest {
  std::string middleware_url{};
  std::string state_dir{};
  std::vector<SentProvider> providers{};
  std::optional<config::Webhooks> webhooks{};
  std::string fingerprint{};
};

bool readProvider(const nlohmann::json& object, SentProvider& p) {
  if (object.is_null()) return true;
  return object.is_object() && ReadField(object, "kind", p.kind) &&
         ReadField(object, "base_url", p.base_url) && ReadField(object, "token", p.token) &&
         ReadField(object, "repos", p.repos);
}

std::optional<SaveRequest> decodeSaveRequest(std::string_view body) {
  const auto object = ParseBody(body);
  if (!object) return std::nullopt;
  SaveRequest req;
  std::vector<nlohmann::json> providers;
  nlohmann::json webhooks;
  if (!ReadField(*object, "middleware_url", req.middleware_url) ||
      !ReadField(*object, "state_dir", req.state_dir) ||
      !ReadField(*object, "providers", providers) || !ReadField(*object, "webhooks", webhooks) ||
      !ReadField(*object, "fingerprint", req.fingerprint)) {
    return std::nullopt;
  }
  for (const nlohmann::json& p : providers) {
    if (!readProvider(p, req.providers.emplace_back())) return std::nullopt;
  }
  if (!webhooks.is_null()) {
    config::Webhooks& w = req.webhooks.emplace();
    if (!webhooks.is_object() || !ReadField(webhooks, "listen", w.listen) ||
        !ReadField(webhooks, "host", w.host)) {
      return std::nullopt;
    }
  }
  return req;
}

Response failed(int status, const std::string& message) {
  return writeJSON(status, {{"ok", false}, {"error", message}});
}

// The configuration the request asks for: its own settings and providers,
// everything else kept from `current`. Providers name their token files
// only; the tokens never enter the file.
config::Config buildConfig(const config::Config& current, const SaveRequest& req,
                           const std::vector<std::string>& token_files) {
  config::Config next;
  next.middleware_url = req.middleware_url;
  next.state_dir = req.state_dir;
  next.plugins = current.plugins;
  next.webhooks = req.webhooks.value_or(current.webhooks);
  next.unknown = current.unknown;
  for (std::size_t i = 0; i < req.providers.size(); ++i) {
    const SentProvider& p = req.providers[i];
    next.providers.push_back(
        {.kind = p.kind, .base_url = p.base_url, .repos = p.repos, .token_file = token_files[i]});
  }
  return next;
}

}  // namespace

Response saveSetup(const std::string& cfg_path, const Request& request) {
  const auto req = decodeSaveRequest(request.body);
  if (!req) return failed(400, "bad request");
  if (req->state_dir.empty()) return failed(400, "state_dir required");
  const config::Config current = config::LoadLenient(cfg_path).value_or(config::Config{});

  // Everything that can refuse the save is asked before a token file is
  // touched, so that a refused save leaves every file as it was.
  ProviderTokens tokens(SecretsDir(req->state_dir), current.providers, req->providers);
  if (auto valid = buildConfig(current, *req, tokens.References()).Validate(); !valid) {
    return failed(400, valid.error().message());
  }
  if (auto same = config::CheckFingerprint(cfg_path, req->fingerprint); !same) {
    return failed(500, same.error().message());
  }
  if (auto dir = MakeSecretsDir(req->state_dir); !dir) return failed(500, dir.error().message());
  if (auto written = tokens.Write(req->providers); !written) {
    return failed(500, written.error().message());
  }
  // Another writer may still have won between the check above and SaveIf's
  // own comparison. Then `tokens` removes the files this save created: no
  // configuration names them, since each was created for this save alone.
  const config::Config next = buildConfig(current, *req, tokens.References());
  if (auto saved = config::SaveIf(cfg_path, next, req->fingerprint); !saved) {
    return failed(500, saved.error().message());
  }
  tokens.Keep();
  return writeJSON(200, {{"ok", true}});
}

}  // namespace admin

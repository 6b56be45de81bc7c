/*
 * Builds the state report's JSON payload and sends it as one request over the link.
 * buildFullReportPayload always sets op, token, repos and version, then adds keys from the plugin
 * manager and the MCP surface when each is given. List keys are added only when they have entries,
 * so an absent key and an empty list mean the same thing. sendReport gathers the repos from the
 * configuration, builds the payload and sends it under a 30 s deadline.
 */
#include "agent/report.h"

#include "base/log.h"
#include "identity/pair.h"
#include "natslink/service.h"

namespace agent {

namespace {

// One entry of name, version and digest per installed bundle; when the store cannot be listed the
// array stays empty, so the caller leaves out the "plugins" key.
nlohmann::json InstalledPlugins(const bundle::Store& store) {
  nlohmann::json out = nlohmann::json::array();
  auto installed = store.List();
  if (!installed) return out;
  for (const bundle::Installed& p : *installed) {
    out.push_back({{"name", p.manifest.name}, {"version", p.manifest.version}, {"digest", p.digest}});
  }
  return out;
}

// An empty array leaves the key absent rather than present as [].
void SetUnlessEmpty(nlohmann::json& payload, const char* key, nlohmann::json list) {
  if (!list.empty()) payload[key] = std::move(list);
}

}  // namespace

nlohmann::json buildFullReportPayload(const std::string& access, const nlohmann::json& repos,
                                      const std::string& version,
                                      const PluginReportSources& plugins) {
  nlohmann::json payload = {
      {"op", natslink::kOpReport}, {"token", access}, {"repos", repos}, {"version", version}};
  if (plugins.manager != nullptr) {
    if (const std::optional<catalog::Index> index = plugins.manager->Catalogue()) {
      // "core_latest" needs both a readable cached catalogue and a non-empty answer from
      // CoreUpdate for the running version.
      if (std::string newer = index->CoreUpdate(version); !newer.empty()) payload["core_latest"] = newer;
    }
    nlohmann::json instances = nlohmann::json::array();
    for (const pluginhost::InstanceReport& r : plugins.manager->Reports()) {
      instances.push_back(pluginhost::ToJSON(r));
    }
    SetUnlessEmpty(payload, "instances", std::move(instances));
    SetUnlessEmpty(payload, "plugins", InstalledPlugins(plugins.manager->Store()));
  }
  if (plugins.surface != nullptr) {
    nlohmann::json calls = nlohmann::json::array();
    for (const pluginhost::CallRecord& c : plugins.surface->TakeCalls()) {
      calls.push_back(pluginhost::ToJSON(c));
    }
    SetUnlessEmpty(payload, "tool_calls", std::move(calls));
  }
  return payload;
}

void sendReport(const base::Context& ctx, natslink::Requester& requester,
                const config::Config& cfg, const std::string& access, const std::string& version,
                const PluginReportSources& plugins) {
  auto [report_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  const nlohmann::json payload =
      buildFullReportPayload(access, identity::ReposFor(cfg), version, plugins);
  auto reply = requester.Request(report_ctx, natslink::CommandSubject(natslink::kOpReport), payload);
  // The reply's content is not read; only a failed request leaves a trace, and the caller goes on
  // either way.
  if (!reply) base::Log("report failed: {}", reply.error().message());
}

}  // namespace agent

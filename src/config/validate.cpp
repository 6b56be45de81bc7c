// Config::Validate: what the agent refuses to start with, in the words the
// operator sees. The first failure wins.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "config/ids.h"

namespace config {
namespace {

base::Status validate(const Provider& p) {
  // The kind must match an entry of kProviderKinds exactly.
  if (std::ranges::find(kProviderKinds, p.kind) == kProviderKinds.end()) {
    return base::Failf("unknown provider kind {}", base::Quote(p.kind));
  }
  if (p.base_url.empty()) return base::Failf("base_url is required");
  auto url = base::Url::Parse(p.base_url);
  // Both a scheme and a host are required, so a bare "example.com" is refused.
  if (!url || url->Scheme().empty() || url->Host().empty()) {
    return base::Failf("base_url is not a valid URL: {}", base::Quote(p.base_url));
  }
  if (p.repos.empty()) return base::Failf("at least one repo is required in the allowlist");
  // Comparing the two emptiness flags rejects both the case where neither is set and the case
  // where both are set.
  if (p.token_env.empty() == p.token_file.empty()) {
    return base::Failf("exactly one of {}_env or {}_file must be set", "token", "token");
  }
  return {};
}

base::Status validate(const PluginInstance& in) {
  if (!IsInstanceID(in.id)) {
    return base::Failf(
        "id {} must be 16 Crockford base32 symbols (the connector mints one if you omit it)",
        base::Quote(in.id));
  }
  if (in.plugin.empty()) return base::Failf("plugin is required");
  if (in.version.empty()) {
    return base::Failf("version is required: an instance is pinned to one version on purpose");
  }
  if (!IsSlug(in.slug)) {
    return base::Failf(
        "slug {} must start with a letter and use only lowercase letters, digits and "
        "underscores — it becomes part of every tool name the model sees",
        base::Quote(in.slug));
  }
  // Only a slash is refused; an empty dev_project passes.
  if (in.dev_project.find('/') != std::string::npos) {
    return base::Failf(
        "dev_project {} must be the project's name inside your organisation, without the "
        "organisation and without a slash",
        base::Quote(in.dev_project));
  }
  // A name seen before makes insert report no insertion, so the second occurrence of a credential
  // name is the one reported.
  std::set<std::string> names;
  for (const InstanceCredential& c : in.credentials) {
    if (c.name.empty()) return base::Failf("a credential needs a name");
    if (!names.insert(c.name).second) {
      return base::Failf("duplicate credential {}", base::Quote(c.name));
    }
  }
  return {};
}

}  // namespace

// Checks run in a fixed order: middleware_url, state_dir, then each provider, then each plugin. A
// nested failure is wrapped with its index, giving texts such as "provider[2]: base_url is
// required".
base::Status Config::Validate() const {
  if (middleware_url.empty()) return base::Failf("middleware_url is required");
  auto url = base::Url::Parse(middleware_url);
  if (!url || url->Scheme().empty()) {
    return base::Failf("middleware_url is not a valid URL: {}", base::Quote(middleware_url));
  }
  const std::string scheme = url->Scheme();
  // The scheme is compared exactly against the three accepted words.
  if (scheme != "ws" && scheme != "wss" && scheme != "nats") {
    return base::Failf("middleware_url scheme must be ws/wss/nats, got {}", base::Quote(scheme));
  }
  if (state_dir.empty()) return base::Failf("state_dir is required");
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (auto ok = validate(providers[i]); !ok) {
      return base::Fail(ok.error().Wrap(fmt::format("provider[{}]", i)));
    }
  }
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    if (auto ok = validate(plugins[i]); !ok) {
      return base::Fail(ok.error().Wrap(fmt::format("plugins[{}]", i)));
    }
  }
  return {};
}

}  // namespace config

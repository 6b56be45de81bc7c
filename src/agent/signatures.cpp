/*
 * Builds comparison strings from a configuration's providers and plugin instances, so a caller can
 * compare two strings to tell whether a reload changed either group. It also turns unknown section
 * names into log lines.
 */
#include "agent/signatures.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/sha256.h"
#include "base/text.h"

namespace agent {

std::string providersSig(const config::Config& cfg) {
  std::string sig;
  for (const config::Provider& p : cfg.providers) {
    // The NUL separators keep fields from running into one another: kind "ab" with URL "c" and
    // kind "a" with URL "bc" give different texts. Providers are taken in order, so reordering
    // them also counts as a change.
    sig += p.kind + '\0' + p.base_url + '\0' + fmt::format("{}", fmt::join(p.repos, ",")) + '\0' +
           p.token + '\n';
  }
  return sig;
}

std::string pluginsSig(const config::Config& cfg) {
  std::string sig = fmt::format("listen={}|{}\n", cfg.webhooks.listen, cfg.webhooks.host);
  for (const config::PluginInstance& in : cfg.plugins) {
    // Only the hash enters the string, so the secret itself is never held in the signature.
    sig += fmt::format("{}|hook={}|secret={}\n", in.Fingerprint(), in.WebhookEnabled(),
                       base::Sha256Hex(in.webhook_secret));
  }
  return sig;
}

std::vector<std::string> ignoredSectionNotices(const std::vector<std::string>& sections) {
  std::vector<std::string> notices;
  const auto retired = config::RetiredSections();
  for (const std::string& name : sections) {
    // A retired section is matched by its key; any other name gets the generic upgrade notice.
    auto it = std::ranges::find(retired, name, &config::RetiredSection::key);
    if (it != retired.end()) {
      notices.push_back(fmt::format("config: section {} is no longer used — {}", base::Quote(name),
                                    it->notice));
    } else {
      notices.push_back(fmt::format(
          "config: ignoring section {} — this agent version does not support it; upgrade it",
          base::Quote(name)));
    }
  }
  return notices;
}

}  // namespace agent

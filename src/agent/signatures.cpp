#include "agent/signatures.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace agent {
namespace {

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string providersSig(const config::Config& cfg) {
  std::string sig;
  for (const config::Provider& p : cfg.providers) {
    sig += p.kind + '\0' + p.base_url + '\0' + fmt::format("{}", fmt::join(p.repos, ",")) + '\0' +
           p.token + '\n';
  }
  return sig;
}

std::string pluginsSig(const config::Config& cfg) {
  std::string sig = fmt::format("listen={}|{}\n", cfg.webhooks.listen, cfg.webhooks.host);
  for (const config::PluginInstance& in : cfg.plugins) {
    sig += fmt::format("{}|hook={}|secret={}\n", in.Fingerprint(), in.WebhookEnabled(),
                       Sha256Hex(in.webhook_secret));
  }
  return sig;
}

std::vector<std::string> ignoredSectionNotices(const std::vector<std::string>& sections) {
  std::vector<std::string> notices;
  const auto retired = config::RetiredSections();
  for (const std::string& name : sections) {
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

/*
 * Fills the token and password fields of a loaded configuration from environment variables or
 * files. A named variable wins even when a file is also named, and an empty value from either
 * named source is an error. Errors are wrapped with the provider or plugin index; resolution stops
 * at the first failure.
 */
#include "config/secrets.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace config {

base::Result<std::string> resolveSecret(std::string_view label, const std::string& env,
                                        const std::string& file) {
  if (!env.empty()) {
    const char* raw = std::getenv(env.c_str());
    std::string value(base::TrimSpace(raw == nullptr ? "" : raw));
    if (value.empty()) return base::Failf("{}_env {} is empty or unset", label, env);
    return value;
  }
  if (file.empty()) return std::string();
  auto content = base::ReadFile(file, kMaxSecretFileBytes);
  if (!content) return base::Fail(content.error().Wrap(fmt::format("read {}_file", label)));
  std::string value(base::TrimSpace(*content));
  if (value.empty()) return base::Failf("{}_file {} is empty", label, file);
  return value;
}

base::Status PluginInstance::ResolveSecrets() {
  for (InstanceCredential& c : credentials) {
    // Both secrets are resolved before either is stored, so a failure on the password leaves this
    // credential untouched; earlier credentials keep their new values.
    std::string token = TRY(resolveSecret(c.name + " token", c.token_env, c.token_file));
    std::string password =
        TRY(resolveSecret(c.name + " password", c.password_env, c.password_file));
    c.token = std::move(token);
    c.password = std::move(password);
  }
  return {};
}

base::Status ResolveSecrets(Config& cfg) {
  // Providers are resolved before plugins; on a failure, providers already visited keep their
  // resolved tokens.
  for (std::size_t i = 0; i < cfg.providers.size(); ++i) {
    Provider& p = cfg.providers[i];
    auto token = resolveSecret("token", p.token_env, p.token_file);
    if (!token) return base::Fail(token.error().Wrap(fmt::format("provider[{}]", i)));
    p.token = std::move(*token);
  }
  for (std::size_t i = 0; i < cfg.plugins.size(); ++i) {
    if (auto ok = cfg.plugins[i].ResolveSecrets(); !ok) {
      return base::Fail(ok.error().Wrap(fmt::format("plugins[{}]", i)));
    }
  }
  return {};
}

}  // namespace config

#include "config/load.h"

#include "base/files.h"
#include "config/secrets.h"
#include "config/yaml_read.h"

namespace config {

base::Result<Config> Load(const std::string& path) {
  const std::string text = TRY_WRAP(base::ReadFile(path, kMaxConfigBytes), "read config");
  Config cfg = TRY_WRAP(DecodeConfig(text, Strictness::kStrict), "parse config");
  if (cfg.middleware_url.empty()) cfg.middleware_url = kDefaultMiddlewareURL;
  cfg.CompleteInstances();
  TRY(cfg.Validate());
  TRY(ResolveSecrets(cfg));
  return cfg;
}

base::Result<Config> LoadLenient(const std::string& path) {
  auto text = base::ReadFile(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return Config{};
    return base::Fail(text.error().Wrap("read config"));
  }
  auto cfg = DecodeConfig(*text, Strictness::kLenient);
  if (!cfg) {
    if (cfg.error().Is(kNoDocument)) return Config{};
    return base::Fail(cfg.error().Wrap("parse config"));
  }
  return cfg;
}

}  // namespace config

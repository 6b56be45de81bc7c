/*
 * Reads the configuration file in two ways. Load fails on anything strict decoding or validation
 * rejects, then resolves secrets. The lenient readers accept a missing file or one with no
 * document and return whatever decoded.
 */
#include "config/load.h"

#include "base/files.h"
#include "base/sha256.h"
#include "config/secrets.h"
#include "config/yaml_read.h"

namespace config {

base::Result<Config> Load(const std::string& path) {
  const std::string text = TRY_WRAP(base::ReadFile(path, kMaxConfigBytes), "read config");
  Config cfg = TRY_WRAP(DecodeConfig(text, Strictness::kStrict), "parse config");
  if (cfg.middleware_url.empty()) cfg.middleware_url = kDefaultMiddlewareURL;
  cfg.CompleteInstances();
  // Defaults and generated ids and slugs are filled in first so that Validate checks them; secrets
  // are resolved only after the file is valid.
  TRY(cfg.Validate());
  TRY(ResolveSecrets(cfg));
  return cfg;
}

base::Result<Config> LoadLenient(const std::string& path) {
  return TRY(LoadLenientWithFingerprint(path)).cfg;
}

base::Result<Snapshot> LoadLenientWithFingerprint(const std::string& path) {
  auto text = base::ReadFile(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return Snapshot{};
    return base::Fail(text.error().Wrap("read config"));
  }
  const std::string fingerprint = base::Sha256Hex(*text);
  auto cfg = DecodeConfig(*text, Strictness::kLenient);
  if (!cfg) {
    // A file with no document still carries the hash of its bytes, unlike a missing file, whose
    // snapshot keeps an empty fingerprint.
    if (cfg.error().Is(kNoDocument)) return Snapshot{.cfg = {}, .fingerprint = fingerprint};
    return base::Fail(cfg.error().Wrap("parse config"));
  }
  return Snapshot{.cfg = std::move(*cfg), .fingerprint = fingerprint};
}

}  // namespace config

#include "config/save.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "base/files.h"
#include "config/yaml_write.h"

namespace config {
namespace {

// Held while a configuration is compared and written. It takes no lock:
// writers in other processes are caught by SaveIf's fingerprint comparison,
// and readers never see a partial file because of the rename. This is the
// one place to add an inter-process lock should one ever be needed.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock() = default;
};

[[nodiscard]] ConfigLock lockConfig(const std::string& /*path*/) {
  return {};
}

base::Status replaceConfigFile(const std::string& path, const Config& cfg) {
  // Check what Load would see: it fills in the default middleware URL.
  Config as_loaded = cfg;
  if (as_loaded.middleware_url.empty()) as_loaded.middleware_url = kDefaultMiddlewareURL;
  TRY_WRAP(as_loaded.Validate(), "refusing to write a config the agent would not load");
  // The passed configuration is written, so an empty URL stays empty in the file.
  const std::string text = TRY_WRAP(EncodeConfig(cfg), "marshal config");
  const std::string tmp = path + ".tmp";
  TRY_WRAP(base::WriteFile(tmp, text, 0600), "write config (is the config directory read-only?)");
  TRY_WRAP(base::RenameOver(tmp, path), "replace config");
  return {};
}

}  // namespace

base::Result<std::string> Fingerprint(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::kNotExist)) return std::string();
    return base::Fail(std::move(data).error());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data->data(), data->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return base::Failf("sha256 of {}: digest failed", path);
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

base::Status SaveIf(const std::string& path, const Config& cfg, std::string_view expected) {
  [[maybe_unused]] const ConfigLock lock = lockConfig(path);
  const std::string current = TRY_WRAP(Fingerprint(path), "read current config");
  if (current != expected) {
    return base::Fail(
        base::Error(kConfigChanged)
            .WrapAs(std::string(kConfigChanged.text()) + ": reload and re-apply your change"));
  }
  return replaceConfigFile(path, cfg);
}

base::Status Save(const std::string& path, const Config& cfg) {
  [[maybe_unused]] const ConfigLock lock = lockConfig(path);
  return replaceConfigFile(path, cfg);
}

}  // namespace config

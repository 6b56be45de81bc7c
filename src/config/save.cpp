#include "config/save.h"

#include <utility>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/sha256.h"
#include "config/yaml_write.h"

namespace config {
namespace {

constexpr std::string_view kWriteFailed = "write config (is the config directory read-only?)";

// Held from the fingerprint comparison through the rename: an advisory lock
// on "<config>.lock" beside the file, taken by every writer of the file in
// this process and in others (admin routes, instance commands, the wizard),
// so that two compare-and-writes can never both pass the comparison. A lock
// file that cannot be made means a directory that cannot be written, and is
// reported as such.
base::Result<base::FileLock> lockConfig(const std::string& path) {
  auto lock = base::FileLock::Acquire(path + ".lock", base::FileLock::Kind::kExclusive, 0600);
  if (!lock) return base::Fail(lock.error().Wrap(kWriteFailed));
  return lock;
}

base::Status replaceConfigFile(const std::string& path, const Config& cfg) {
  TRY(CheckSavable(cfg));
  // The passed configuration is written, so an empty URL stays empty in the file.
  const std::string text = TRY_WRAP(EncodeConfig(cfg), "marshal config");
  base::AtomicFile file = TRY_WRAP(base::AtomicFile::Create(path, 0600), kWriteFailed);
  TRY_WRAP(file.Write(text), kWriteFailed);
  TRY_WRAP(file.Commit(), "replace config");
  return {};
}

}  // namespace

base::Status CheckSavable(const Config& cfg) {
  // Check what Load would see: it fills in the default middleware URL.
  Config as_loaded = cfg;
  if (as_loaded.middleware_url.empty()) as_loaded.middleware_url = kDefaultMiddlewareURL;
  TRY_WRAP(as_loaded.Validate(), "refusing to write a config the agent would not load");
  return {};
}

base::Result<std::string> Fingerprint(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::kNotExist)) return std::string();
    return base::Fail(std::move(data).error());
  }
  return base::Sha256Hex(*data);
}

base::Status CheckFingerprint(const std::string& path, std::string_view expected) {
  const std::string current = TRY_WRAP(Fingerprint(path), "read current config");
  if (current != expected) {
    return base::Fail(
        base::Error(kConfigChanged)
            .WrapAs(std::string(kConfigChanged.text()) + ": reload and re-apply your change"));
  }
  return {};
}

base::Status SaveIf(const std::string& path, const Config& cfg, std::string_view expected) {
  [[maybe_unused]] const base::FileLock lock = TRY(lockConfig(path));
  TRY(CheckFingerprint(path, expected));
  return replaceConfigFile(path, cfg);
}

base::Status Save(const std::string& path, const Config& cfg) {
  [[maybe_unused]] const base::FileLock lock = TRY(lockConfig(path));
  return replaceConfigFile(path, cfg);
}

}  // namespace config

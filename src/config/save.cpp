#include "config/save.h"


#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/sha256.h"
#include "config/yaml_write.h"

namespace config {
namespace {

constexpr std::string_view kWriteFailed = "write config (is the config directory read-only?)";

// Held from the fingerprint comparison through the rename: an advisory lock
// on "<config>.lock" beside the file, taken by every writer of the file in
// this process and in others (admin routes, instance commands, the wizard),
// so that two compare-and-writes can never both pass the comparison.
class ConfigLock {
 public:
  explicit ConfigLock(int fd) : fd_(fd) {}
  ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Locks belong to an open file, so threads of one process exclude each other
// as well as other processes do. A lock file that cannot be made means a
// directory that cannot be written, and is reported as such.
base::Result<ConfigLock> lockConfig(const std::string& path) {
  const std::string lock_path = path + ".lock";
  ConfigLock lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    return base::Fail(base::SystemError("open", lock_path, errno).Wrap(kWriteFailed));
  }
  while (::flock(lock.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return base::Fail(base::SystemError("lock", lock_path, errno).Wrap(kWriteFailed));
    }
  }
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
  [[maybe_unused]] const ConfigLock lock = TRY(lockConfig(path));
  TRY(CheckFingerprint(path, expected));
  return replaceConfigFile(path, cfg);
}

base::Status Save(const std::string& path, const Config& cfg) {
  [[maybe_unused]] const ConfigLock lock = TRY(lockConfig(path));
  return replaceConfigFile(path, cfg);
}

}  // namespace config

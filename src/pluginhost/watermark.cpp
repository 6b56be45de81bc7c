#include "pluginhost/watermark.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"

namespace pluginhost {
namespace {

base::Status Save(const std::string& state_dir, const std::string& id, const std::string& value) {
  const std::string dir = state_dir + "/instances/" + id;
  std::error_code ec;
  std::filesystem::create_directories(state_dir + "/instances", ec);
  if (ec) return base::Failf("create {}: {}", dir, ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::SystemError("mkdir", dir, errno));
  }
  // A fresh temporary name, created exclusively, and a rename that replaces
  // whatever stands at the name: nothing the plugin plants there is followed.
  return base::WriteFileAtomic(instanceWatermarkPath(state_dir, id), value, 0600);
}

}  // namespace

std::string instanceWatermarkPath(const std::string& state_dir, const std::string& id) {
  return state_dir + "/instances/" + id + "/watermark";
}

void seedInstanceWatermark(const std::string& state_dir, const std::string& id) {
  struct stat st {};
  if (::lstat(instanceWatermarkPath(state_dir, id).c_str(), &st) == 0) return;
  saveInstanceWatermark(state_dir, id, base::FormatRFC3339(std::chrono::system_clock::now()));
}

void saveInstanceWatermark(const std::string& state_dir, const std::string& id,
                           const std::string& value) {
  if (auto saved = Save(state_dir, id, value); !saved) {
    base::Log("plugin {}: persist watermark: {}", id, saved.error().message());
  }
}

}  // namespace pluginhost

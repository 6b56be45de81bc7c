/*
 * Creates the connector's state-directory layout and the per-instance working directories,
 * applying each one's mode whether or not it already existed.
 */
#include "bundle/state_dir.h"

#include "base/files.h"
#include "base/text.h"
#include "bundle/tree_files.h"

namespace bundle {
namespace {

base::Status MakeDirWithMode(const std::string& path, mode_t mode) {
  // MakeDirAll leaves existing directories alone, so the explicit chmod after it is what resets
  // the mode of a directory that already existed.
  if (auto made = base::MakeDirAll(path, mode); !made) {
    return base::Fail(made.error().Wrap("create " + path));
  }
  if (auto set = setMode(path, mode); !set) return base::Fail(set.error().Wrap("chmod " + path));
  return {};
}

}  // namespace

base::Status PrepareStateDir(const std::string& state_dir) {
  struct Row {
    const char* name;
    mode_t mode;
  };
  static constexpr Row kLayout[] = {{"", 0755},        {"identity", 0700}, {"secrets", 0700},
                                    {"plugins", 0755}, {"runtime", 0755},  {"instances", 0711}};
  for (const Row& row : kLayout) {
    // The empty name stands for the state directory itself. It comes first in kLayout so the root
    // exists and has its mode before any child is made.
    const std::string path = *row.name ? state_dir + "/" + row.name : state_dir;
    TRY(MakeDirWithMode(path, row.mode));
  }
  return {};
}

base::Result<std::string> PrepareInstanceDir(const std::string& state_dir,
                                             const std::string& instance_id, std::uint32_t uid,
                                             std::uint32_t gid) {
  // A NUL would end the path early: "\0x" names the instances folder itself.
  if (instance_id.empty() || instance_id == "." || instance_id == ".." ||
      instance_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return base::Failf("instance id {} is not a directory name", base::Quote(instance_id));
  }
  const std::string path = state_dir + "/instances/" + instance_id;
  TRY(MakeDirWithMode(path, 0700));
  // With uid and gid both 0 the owner is left as it was; if either is non-zero, setOwner is called
  // with both.
  if (uid != 0 || gid != 0) {
    if (auto given = setOwner(path, uid, gid); !given) {
      return base::Fail(given.error().Wrap("chown " + path));
    }
  }
  return path;
}

}  // namespace bundle

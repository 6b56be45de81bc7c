/*
 * POSIX versions of the tree file operations. Each wraps one or two system calls and reports
 * failure through SystemError with the operation and path. Links are looked at through lstat or
 * O_NOFOLLOW and never followed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "bundle/tree_files.h"

namespace bundle {

base::Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::SystemError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared first and a nonzero
  // value afterwards marks the error; it is saved before closedir can overwrite it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::SystemError("read", dir, err));
  return names;
}

base::Result<Node> statNode(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link lands in kOther and is never taken for its target.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("stat", path, errno));
  const NodeType type = S_ISDIR(st.st_mode)   ? NodeType::kDirectory
                        : S_ISREG(st.st_mode) ? NodeType::kFile
                                              : NodeType::kOther;
  return Node{type, static_cast<unsigned>(st.st_mode & 0777),
              static_cast<std::uint64_t>(st.st_size)};
}

base::Result<base::UniqueFd> openNoFollow(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::SystemError("open", path, errno));
  return fd;
}

base::Result<base::UniqueFd> createFile(const std::string& path) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(base::SystemError("open", path, errno));
  // The mode given to open is reduced by the umask, so fchmod sets 0644 exactly; under umask 077,
  // open alone would give 0600.
  if (::fchmod(fd.get(), 0644) != 0) return base::Fail(base::SystemError("chmod", path, errno));
  return fd;
}

base::Result<bool> makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    // This is the same umask reason as in createFile; if chmod fails, the new folder is removed so
    // the caller sees nothing changed.
    if (::chmod(path.c_str(), 0755) != 0) {
      const int err = errno;
      ::rmdir(path.c_str());
      return base::Fail(base::SystemError("chmod", path, err));
    }
    return true;
  }
  const int err = errno;
  struct stat st {};
  // lstat keeps a link to a folder from counting as an existing folder; anything else under the
  // name is reported as ENOTDIR.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return base::Fail(base::SystemError("mkdir", path, err == EEXIST ? ENOTDIR : err));
}

base::Status setMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::SystemError("chmod", path, errno));
  return {};
}

base::Status renameDir(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::SystemError("rename", from + " " + to, errno));
  }
  return {};
}

base::Status setOwner(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  // -1 tells chown to leave that id as it is, so 0 means unchanged rather than root.
  const uid_t owner = uid != 0 ? uid : static_cast<uid_t>(-1);
  const gid_t group = gid != 0 ? gid : static_cast<gid_t>(-1);
  if (::chown(path.c_str(), owner, group) != 0) {
    return base::Fail(base::SystemError("chown", path, errno));
  }
  return {};
}

}  // namespace bundle

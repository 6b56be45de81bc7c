#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/files.h"
#include "catalog/file_lock.h"

namespace catalog {

base::Result<FileLock> FileLock::Acquire(const std::string& path, Kind kind) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // A reader without write access to the directory still takes a shared lock.
  if (!fd.valid() && kind == Kind::kShared) {
    fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd.valid()) return base::Fail(base::SystemError("open", path, errno));
  const int op = kind == Kind::kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd.get(), op) != 0) {
    if (errno != EINTR) return base::Fail(base::SystemError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace catalog

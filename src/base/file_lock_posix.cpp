#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/file_lock.h"
#include "base/files.h"

namespace base {

Result<FileLock> FileLock::Acquire(const std::string& path, Kind kind, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  // A reader without write access to the directory still takes a shared lock.
  if (!fd.valid() && kind == Kind::kShared) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  const int op = kind == Kind::kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd.get(), op) != 0) {
    if (errno != EINTR) return Fail(SystemError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace base

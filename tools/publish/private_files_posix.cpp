/*
 * Creates a file that must not exist yet, sets the requested mode on it, writes and syncs the
 * data, and unlinks the file if any of these steps or the close fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "private_files.h"

namespace publish {

base::Status WriteNew(const std::string& path, const std::string& data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::SystemError("create", path, errno));
  // fchmod sets the mode again because the process umask may have cleared bits from the one given
  // to open; a short write counts as a failure.
  const bool ok = ::fchmod(fd, mode) == 0 &&
                  ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                  ::fsync(fd) == 0;
  // errno is saved before close can change it, and the close's own error is reported only when
  // every earlier step succeeded.
  const int err = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    return base::Fail(base::SystemError("write", path, ok ? errno : err));
  }
  return {};
}

}  // namespace publish

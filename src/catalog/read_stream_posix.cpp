/*
 * Copies a regular file into a sink through one 256 KiB buffer, checking the type on the opened
 * descriptor so that the check and the reads concern the same file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/unique_fd.h"
#include "catalog/read_stream.h"

namespace catalog {

base::Status StreamFile(const std::string& path, oci::Sink& sink, std::int64_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::SystemError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Failf("read {}: not a regular file", path);
  std::string buffer(256 * 1024, '\0');
  // At most `limit` bytes are read; a longer file is cut there with no error, and a `limit` of
  // zero or less reads nothing and succeeds.
  for (std::int64_t left = limit; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("read", path, errno));
    // Reaching end of file before the limit is success.
    if (n == 0) return {};
    TRY(sink.Write({buffer.data(), static_cast<std::size_t>(n)}));
    left -= n;
  }
  return {};
}

}  // namespace catalog

/*
 * Backs the spool with a descriptor to a file that has no name in the directory, appends each
 * piece with write(2) and maps the whole file read-only on demand; the destructor unmaps and
 * closes, which frees the file.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "catalog/spool.h"

namespace catalog {
namespace {

// An unnamed file in `dir`: O_TMPFILE where the file system has it, else a
// named one removed at once.
int OpenUnnamed(const std::string& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors meaning the file system or kernel lacks O_TMPFILE fall through to the named file;
  // any other failure returns -1 with errno kept for Create.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  std::string name = dir + "/.download-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  // Unlinking at once leaves the file reachable only through the descriptor.
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

base::Result<std::unique_ptr<Spool>> Spool::Create(const std::string& dir) {
  const int fd = OpenUnnamed(dir);
  if (fd < 0) return base::Fail(base::SystemError("create a download file in", dir, errno));
  return std::unique_ptr<Spool>(new Spool(fd, dir));
}

Spool::~Spool() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(size_));
  ::close(fd_);
}

base::Status Spool::Write(std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("write the download file in", dir_, errno));
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return {};
}

base::Result<std::string_view> Spool::Map() {
  // An empty file is not mapped, since mmap refuses a length of zero; the empty view needs no
  // memory.
  if (size_ == 0) return std::string_view();
  if (map_ == nullptr) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return base::Fail(base::SystemError("map the download file in", dir_, errno));
    ::madvise(p, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);  // read front to back
    map_ = p;
  }
  return std::string_view(static_cast<const char*>(map_), static_cast<std::size_t>(size_));
}

}  // namespace catalog

/*
 * Implements the file helpers with plain POSIX calls. ReadFile opens without blocking, checks the
 * type and size with fstat on that same descriptor, then reads through ReadToEnd. AtomicFile
 * creates its temporary file exclusively and writes it in full; Commit then syncs it, closes it,
 * renames it over the target through RenameOver and syncs the directory. An object that still
 * holds a descriptor when it dies removes its uncommitted temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/files_platform.h"
#include "base/unique_fd.h"

namespace base {

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes, FinalLink link) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int no_follow = link == FinalLink::kRefuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  // fstat on the open descriptor rather than stat on the path, so the checks apply to the very
  // file that is read.
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SystemError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", path);
  // st_size is only a first bound; ReadToEnd checks again while reading.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return Failf("read {}: file is larger than {} bytes", path, max_bytes);
  }
  return ReadToEnd(fd.get(), path, max_bytes);
}

Status RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // errno is saved before unlink, which may overwrite it.
    int errnum = errno;
    ::unlink(from.c_str());
    return Failf("rename {} {}: {}", from, to, ErrnoText(errnum));
  }
  return {};
}

Status MakeDirAll(const std::string& path, mode_t mode) {
  // The search starts at 1 so that a leading slash yields no empty prefix; for "/a/b" the prefixes
  // are "/a", then "/a/b" once slash is npos and substr takes the whole path.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST is accepted for any prefix, even one that is a file; the stat below catches a final
    // path that is not a folder.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(SystemError("mkdir", prefix, errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SystemError("mkdir", path, ENOTDIR));
  return {};
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  constexpr int kAttempts = 64;
  for (int i = 0; i < kAttempts; ++i) {
    std::string tmp = TemporaryName(path);
    // O_EXCL makes the create fail on a name that is already taken rather than reuse it; EEXIST
    // moves on to the next name, up to 64 times.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SystemError("open", tmp, errno));
    }
    // Built before the fchmod so that a failing chmod leaves the cleanup to the destructor, which
    // closes and unlinks the temporary file.
    AtomicFile file(path, std::move(tmp), fd);
    // The umask may have narrowed the mode; it never widens it.
    if (::fchmod(fd, mode) != 0) return Fail(SystemError("chmod", file.tmp_, errno));
    return file;
  }
  return Failf("open {}.tmp.*: no free temporary name", path);
}

AtomicFile::~AtomicFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

Status AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", tmp_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFile::Commit() {
  if (::fsync(fd_) != 0) return Fail(SystemError("sync", tmp_, errno));
  // fd_ is cleared first, so the destructor does nothing afterwards; the close and rename failure
  // paths remove the temporary file themselves.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int errnum = errno;
    ::unlink(tmp_.c_str());
    return Fail(SystemError("close", tmp_, errnum));
  }
  TRY(RenameOver(tmp_, path_));
  // An empty parent (a bare file name) means the current directory.
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a directory that cannot be synced only weakens the
  // guarantee across a power cut, so it is not reported as a failed write.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  // mkdtemp replaces the six X's and creates the folder with mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace base

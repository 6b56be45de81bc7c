#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/unique_fd.h"

namespace base {
namespace {

// The system's description of `errnum` in the lower-case style of the
// program's other messages. strerrordesc_np is thread-safe and ignores the
// locale, so messages read the same everywhere.
std::string Reason(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  std::string reason = desc != nullptr ? desc : fmt::format("error {}", errnum);
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string message = fmt::format("{} {}: {}", op, path, Reason(errnum));
  if (errnum == ENOENT) return Error(std::move(message), kNotExist);
  return Error(std::move(message));
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes, FinalLink link) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int no_follow = link == FinalLink::kRefuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SystemError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", path);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return Failf("read {}: file is larger than {} bytes", path, max_bytes);
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Failf("read {}: file is larger than {} bytes", path, max_bytes);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int errnum = errno;
    ::unlink(from.c_str());
    return Failf("rename {} {}: {}", from, to, Reason(errnum));
  }
  return {};
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  // Unique among live writers: the process id and a per-process counter. A
  // name left by a crashed writer is skipped by the exclusive create.
  static std::atomic<std::uint64_t> counter{0};
  constexpr int kAttempts = 64;
  for (int i = 0; i < kAttempts; ++i) {
    std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SystemError("open", tmp, errno));
    }
    AtomicFile file(path, std::move(tmp), fd);
    // The umask may have narrowed the mode; it never widens it.
    if (::fchmod(fd, mode) != 0) return Fail(SystemError("chmod", file.tmp_, errno));
    return file;
  }
  return Failf("open {}.tmp.*: no free temporary name", path);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)) {}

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
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int errnum = errno;
    ::unlink(tmp_.c_str());
    return Fail(SystemError("close", tmp_, errnum));
  }
  TRY(RenameOver(tmp_, path_));
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a directory that cannot be synced only weakens the
  // guarantee across a power cut, so it is not reported as a failed write.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile file = TRY(AtomicFile::Create(path, mode));
  TRY(file.Write(data));
  return file.Commit();
}

}  // namespace base

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {
namespace {

// Closes a descriptor on every way out.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (write-back errors show here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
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

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(SystemError("chmod", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return Fail(SystemError("sync", path, errno));
  if (fd.Close() != 0) return Fail(SystemError("close", path, errno));
  return {};
}

Status RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int errnum = errno;
    ::unlink(from.c_str());
    return Failf("rename {} {}: {}", from, to, Reason(errnum));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  TRY(WriteFile(tmp, data, mode));
  return RenameOver(tmp, path);
}

}  // namespace base

/*
 * Holds the parts that both builds share: the error wording, a bounded read loop, temporary names
 * for AtomicFile, and the one-call atomic write.
 */
#include "base/files.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/errno_text.h"
#include "base/files_platform.h"

namespace base {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string message = fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
  // Tagging ENOENT with kNotExist lets callers tell a missing file from other failures without
  // parsing the message.
  if (errnum == ENOENT) return Error(std::move(message), kNotExist);
  return Error(std::move(message));
}

Result<std::string> ReadToEnd(int fd, const std::string& path, std::size_t max_bytes) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    if (n == 0) break;
    // Checked on every chunk even after ReadFile's size test, because a file can grow between the
    // stat and the read; with max_bytes 100, a 70-byte chunk after 40 bytes fails at 110.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Failf("read {}: file is larger than {} bytes", path, max_bytes);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::string TemporaryName(const std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  // The process id keeps processes apart and the atomic counter keeps threads of one process
  // apart.
  return fmt::format("{}.tmp.{}.{}", path, ::getpid(), counter++);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)) {}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // If Write fails, the file is dropped uncommitted and its destructor removes the temporary file.
  AtomicFile file = TRY(AtomicFile::Create(path, mode));
  TRY(file.Write(data));
  return file.Commit();
}

}  // namespace base

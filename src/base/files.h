// File helpers with the error texts operators see ("open /etc/x: permission denied").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Identifies "no such file or directory" through any wraps.
inline constexpr Sentinel kNotExist{"file does not exist"};

// Whether a link in the last component of a path is followed. Files in a
// directory that another user controls (a plugin's own) are read with
// kRefuse, so that a link planted there cannot make the connector read
// another file.
enum class FinalLink { kFollow, kRefuse };

// Reads a whole regular file. Anything else (a directory, a device such as
// /dev/zero, a FIFO) is an error at once: the open never blocks and nothing
// is read from it. A file larger than `max_bytes` is an error rather than a
// memory hazard.
Result<std::string> ReadFile(const std::string& path,
                             std::size_t max_bytes = static_cast<std::size_t>(-1),
                             FinalLink link = FinalLink::kFollow);

// Renames `from` over `to`; on failure removes `from` so no stray file stays.
Status RenameOver(const std::string& from, const std::string& to);

// A new file beside `path` that replaces `path` in one rename, so that no
// reader ever sees it half-written. The temporary name is `path` + ".tmp."
// and a suffix unique to the writer, created exclusively with the final mode: concurrent
// writers never share a temporary file, and the data is never readable by
// more users than the final file. Commit flushes the data to disk before the
// rename and the directory after it, so a power cut leaves the old or the new
// file. Not committed, the temporary file is removed when the object dies.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& path, mode_t mode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // Errors name the temporary file.
  Status Write(std::string_view data);
  // Errors of the rename read "rename <tmp> <path>: <reason>".
  Status Commit();

 private:
  AtomicFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
};

// mkdir -p: creates `path` and the folders above it that are missing, each
// with `mode` (before the umask; on Windows a mode that gives group and
// others nothing makes a folder its owner's alone). Folders that exist stay
// as they are; `path` must end up a folder.
Status MakeDirAll(const std::string& path, mode_t mode);

// A new folder under the system's temporary folder, its owner's alone, named
// `prefix` and a random suffix. The caller removes it.
Result<std::string> MakeTempDir(std::string_view prefix);

// Removes a folder and everything in it, read-only files too (Windows
// keeps those otherwise, and git makes its pack files read-only). Best
// effort: what cannot be removed stays.
void RemoveTree(const std::string& path);

// Create, Write and Commit in one call.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The error for a failed system call on `path`, worded "<op> <path>: <reason>"
// and recognised as kNotExist for ENOENT.
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace base

// File helpers with the error texts operators see ("open /etc/x: permission denied").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Identifies "no such file or directory" through any wraps.
inline constexpr Sentinel kNotExist{"file does not exist"};

// Reads a whole file. A file larger than `max_bytes` is an error rather than a
// memory hazard.
Result<std::string> ReadFile(const std::string& path,
                             std::size_t max_bytes = static_cast<std::size_t>(-1));

// Creates or truncates `path` and writes `data`, leaving the file with exactly
// `mode` (whatever the umask or an earlier file's mode).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Renames `from` over `to`; on failure removes `from` so no stray file stays.
Status RenameOver(const std::string& from, const std::string& to);

// Writes `path` so that no reader ever sees it half-written: the data goes to
// `path` + ".tmp" with the final mode, which is then renamed over `path`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The error for a failed system call on `path`, worded "<op> <path>: <reason>"
// and recognised as kNotExist for ENOENT.
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace base

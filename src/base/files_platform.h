// What the system-specific halves of base/files.h share.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// Reads the open descriptor `fd` to its end; more than `max_bytes` is an
// error naming `path`.
Result<std::string> ReadToEnd(int fd, const std::string& path, std::size_t max_bytes);

// A temporary name beside `path`, unique among live writers: the process id
// and a per-process counter. A name left by a crashed writer is skipped by
// the exclusive create that follows.
std::string TemporaryName(const std::string& path);

}  // namespace base

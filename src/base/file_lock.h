// An advisory lock on a file, shared or exclusive, held while the object
// lives. It keeps apart the threads and processes that read and replace one
// file (the configuration, the cached catalogue): each holder opens the lock
// file itself, so threads of one process exclude each other too.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

class FileLock {
 public:
  enum class Kind { kShared, kExclusive };

  // Creates the lock file with `mode` when missing (a link in its place is
  // refused) and waits for the lock. Errors read "open <path>: ..." or
  // "lock <path>: ...".
  static Result<FileLock> Acquire(const std::string& path, Kind kind, mode_t mode);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace base

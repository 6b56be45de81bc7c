// An advisory lock on a file, shared or exclusive, held while the object
// lives; it keeps apart the processes that read and replace the cached
// catalogue (the run loop, the catalogue commands).
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace catalog {

class FileLock {
 public:
  enum class Kind { kShared, kExclusive };

  // Creates the lock file (mode 0644) when missing and waits for the lock.
  static base::Result<FileLock> Acquire(const std::string& path, Kind kind);

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace catalog

/*
 * POSIX WorkDir: mkdtemp makes the directory under TMPDIR, or /tmp when that is unset or empty,
 * and the destructor removes all of it.
 */
#include "repojobs/workdir.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>

#include "base/files.h"

namespace repojobs {

base::Result<WorkDir> WorkDir::Create(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/" +
                        prefix + "XXXXXX";
  // mkdtemp rewrites the XXXXXX in pattern in place, so pattern then holds the created path, made
  // with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::SystemError("mkdtemp", pattern, errno));
  }
  return WorkDir(std::move(pattern));
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace repojobs

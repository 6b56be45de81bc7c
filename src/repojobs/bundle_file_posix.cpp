/*
 * Opens bundle files with POSIX open; O_CLOEXEC keeps git child processes from inheriting the
 * descriptors.
 */
#include <fcntl.h>

#include "repojobs/bundle_file.h"

namespace repojobs {

int OpenToRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int CreateToWrite(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace repojobs

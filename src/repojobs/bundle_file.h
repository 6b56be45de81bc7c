// Opening the bundle files that jobs move, each system its own way: bytes
// as they are, and never inherited by the git processes a job starts.
#pragma once

#include <string>

namespace repojobs {

// A descriptor for reading `path`, or -1 with errno set.
int OpenToRead(const std::string& path);

// A descriptor for writing `path`, created (mode 0666 before the umask) or
// emptied; -1 with errno set.
int CreateToWrite(const std::string& path);

}  // namespace repojobs

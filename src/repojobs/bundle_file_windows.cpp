/*
 * Opens bundle files through wide-character paths, in binary mode and not inheritable by child
 * processes.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "base/system_error_windows.h"
#include "repojobs/bundle_file.h"

namespace repojobs {

int OpenToRead(const std::string& path) {
  return ::_wopen(base::Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int CreateToWrite(const std::string& path) {
  // _S_IREAD | _S_IWRITE leaves a newly created file writable.
  return ::_wopen(base::Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

}  // namespace repojobs

/*
 * Builds a failed system call's error from the operation name and the errno text.
 */
#include "plugin/sys_error.h"

#include "base/errno_text.h"

namespace plugin {

base::Error SysError(std::string_view op, int errnum) {
  return base::Error(fmt::format("{}: {}", op, base::ErrnoText(errnum)));
}

}  // namespace plugin

#include "plugin/sys_error.h"

#include <cctype>
#include <cstring>
#include <string>

namespace plugin {

base::Error SysError(std::string_view op, int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  std::string reason = desc != nullptr ? desc : fmt::format("error {}", errnum);
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error(fmt::format("{}: {}", op, reason));
}

}  // namespace plugin

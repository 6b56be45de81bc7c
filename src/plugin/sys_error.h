// Error texts for failed system calls inside the plugin runtime.
#pragma once

#include <string_view>

#include "base/error.h"

namespace plugin {

// "<op>: <reason>", the reason in the lower-case, locale-free wording of the
// program's other messages ("pipe: too many open files").
base::Error SysError(std::string_view op, int errnum);

}  // namespace plugin

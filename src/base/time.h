// RFC 3339 times as the program writes and reads them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC with fractional seconds, trailing zeros dropped, and "Z":
// "2026-12-15T10:45:58.5Z"; whole seconds have no fraction.
std::string FormatRFC3339(SysTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; 't' and 'z' are accepted
// in lower case too. Fractions finer than nanoseconds are cut.
Result<SysTime> ParseRFC3339(std::string_view text);

}  // namespace base

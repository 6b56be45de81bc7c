// JSON as the wire formats want it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Compact JSON text: object keys in ascending byte order (nlohmann::json keeps
// them so), invalid UTF-8 replaced by U+FFFD, and <, > and & written as
// \u003c, \u003e and \u0026 so the text is safe inside HTML and logs.
std::string DumpJSON(const nlohmann::json& value);

// Parses JSON text; the error names what is wrong and where.
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace base

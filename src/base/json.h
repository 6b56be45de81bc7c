// JSON as the wire formats want it.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Compact JSON text: object keys in ascending byte order (nlohmann::json keeps
// them so), invalid UTF-8 replaced by U+FFFD, and <, > and & written as
// \u003c, \u003e and \u0026 so the text is safe inside HTML and logs.
std::string DumpJSON(const nlohmann::json& value);
// DumpJSON's text appended to `out`: a message written around a document
// takes the document's text without a copy of it.
void AppendJSON(std::string& out, const nlohmann::json& value);
// DumpJSON of `object` with `key` set to the string `value` (an object that
// is not one counts as {}), written without making the edited copy.
std::string DumpJSONWith(const nlohmann::json& object, std::string_view key, std::string_view value);
// The same as DumpJSON, for people to read: two blanks of indentation per level.
std::string DumpJSONIndented(const nlohmann::json& value);

// The deepest nesting ParseJSON accepts, each array or object a level and a
// scalar inside the innermost one a level too; deeper input is refused so
// that no recursive walk over a document can exhaust the stack.
inline constexpr std::size_t kMaxJSONDepth = 1024;

// Parses JSON text (simdjson underneath, so megabyte documents cost about a
// millisecond); the error names what is wrong and where. Duplicate keys keep
// the last value; non-negative integers come back unsigned, negative ones
// signed, integers past 64 bits as doubles; invalid UTF-8, trailing text and
// empty input are errors. Safe for concurrent use.
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace base

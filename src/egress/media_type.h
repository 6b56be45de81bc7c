// Reading a Content-Type value (RFC 2045 media type with parameters).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace egress {

// The media type of `value` in lower case ("text/html" from
// "Text/HTML; charset=utf-8"), parameters checked and dropped; nullopt when
// the value is not a media type with a major and a minor type.
std::optional<std::string> ParseMediaType(std::string_view value);

}  // namespace egress

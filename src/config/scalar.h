// How a plain (unquoted) YAML scalar reads: the YAML 1.2 core schema.
//
// The reader uses it to give settings their types and to notice a number
// where a text belongs; the writer uses it to know when a text must be quoted
// to read back as the same text.
#pragma once

#include <string_view>

#include "config/config.h"

namespace config {

// The value a plain scalar stands for: null, a boolean, an integer (decimal,
// 0o octal, 0x hex; beyond int64 an unsigned or a float), a float (decimal or
// exponent forms, .inf, .nan) or else the text itself.
Value ResolvePlain(std::string_view text);

}  // namespace config

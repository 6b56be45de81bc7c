// Base64 in the two forms the formats use. Decoding is strict: characters
// outside the alphabet (line breaks included), wrong padding and non-zero
// unused bits are errors, so one text has exactly one meaning.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard alphabet with "=" padding (bundle chunks, HTTP bodies, keys).
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding (identity, tokens).
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace base

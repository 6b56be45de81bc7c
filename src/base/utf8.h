// UTF-8 decoding for the few places that look at characters, not bytes.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at the start of non-empty `s` and the number of bytes it
// takes. A byte that starts no valid sequence (stray continuation byte,
// overlong form, surrogate, beyond U+10FFFF, truncated) gives
// {kReplacementChar, 1} so that the caller can skip or replace it.
std::pair<char32_t, std::size_t> NextRune(std::string_view s);

// Whether every byte of `s` belongs to a valid UTF-8 sequence (U+FFFD
// written out in UTF-8 is valid).
bool IsValidUTF8(std::string_view s);

// Appends the UTF-8 form of `r`.
void AppendRune(std::string& out, char32_t r);

}  // namespace base

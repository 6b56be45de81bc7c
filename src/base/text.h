// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Each byte as two lower-case hexadecimal digits.
std::string HexEncode(std::string_view bytes);

// ASCII lower- and upper-casing; other bytes pass through unchanged.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// An HTTP header name in canonical form: "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name);

// Whether the character shows as something visible or a plain blank: not a
// control character, line or paragraph separator, byte order mark or soft hyphen.
bool IsPrintable(char32_t r);

// The double-quoted, backslash-escaped form of `s` (the `%q` of messages):
// printable UTF-8 stays as it is, \a \b \f \n \r \t \v \\ \" are escaped by
// name, other control characters as \xNN or \uNNNN, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// The shortest decimal text that reads back as exactly `v` (the `%v` of a
// float): exponent form below 1e-4 and from 1e+06 on ("1e+06", "1.5e-05"),
// plain form between ("0.001", "123456"); "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

}  // namespace base

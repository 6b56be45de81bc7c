/*
 * Turns a plain YAML scalar into a typed Value by trying, in order, the null words, the boolean
 * words, an integer and a float, and falling back to the text itself. Integer strips an optional
 * 0o/0x prefix or a sign and hands the digits to UnsignedNumber, which picks int64, uint64 or
 * double by magnitude. Float accepts the .inf/.nan words, then only text matching IsFloatText
 * reaches from_chars.
 */
#include "config/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace config {
namespace {

bool IsDigits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}

bool Dec(char c) {
  return c >= '0' && c <= '9';
}
bool Oct(char c) {
  return c >= '0' && c <= '7';
}
bool Hex(char c) {
  return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Unsigned digits in `base`; a value beyond uint64 becomes a float.
Value UnsignedNumber(std::string_view digits, int base, bool negative) {
  std::uint64_t u = 0;
  // Worked case "-9223372036854775808": u is 2^63, one above kMaxInt, so the result is
  // -(2^63-1)-1, which avoids negating 2^63 inside int64. A positive value above kMaxInt, such as
  // 18446744073709551615, comes back as uint64.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc()) {
    constexpr auto kMaxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && u <= kMaxInt) return static_cast<std::int64_t>(u);
    if (!negative) return u;
    if (u <= kMaxInt + 1) return static_cast<std::int64_t>(-static_cast<std::int64_t>(u - 1) - 1);
  }
  // Too large for 64 bits: keep the magnitude as a float.
  double d = 0;
  if (base == 10) {
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
  } else {
    // from_chars for double takes no base, so octal and hex digits are accumulated by hand; (c |
    // 0x20) lower-cases a hex letter, and only digits already checked by IsDigits get here.
    for (char c : digits) d = d * base + (Dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return negative ? -d : d;
}

std::optional<Value> Integer(std::string_view s) {
  // The prefixed forms take no sign, so "-0x10" fails the decimal check and the float pattern and
  // stays text; "0x" alone is too short and also stays text.
  if (s.size() > 2 && s.substr(0, 2) == "0o" && IsDigits(s.substr(2), Oct)) {
    return UnsignedNumber(s.substr(2), 8, false);
  }
  if (s.size() > 2 && s.substr(0, 2) == "0x" && IsDigits(s.substr(2), Hex)) {
    return UnsignedNumber(s.substr(2), 16, false);
  }
  bool negative = !s.empty() && s[0] == '-';
  // "+5" reads as 5; a lone "-" or "+" leaves no digits, and IsDigits refuses the empty view.
  std::string_view digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (!IsDigits(digits, Dec)) return std::nullopt;
  return UnsignedNumber(digits, 10, negative);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsFloatText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && Dec(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<Value> Float(std::string_view s) {
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (IsOneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!IsFloatText(s)) return std::nullopt;
  // from_chars does not accept a leading '+', so it is dropped here; the special words it would
  // parse never get past IsFloatText.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: strtod saturates to infinity (or zero).
    return std::strtod(std::string(digits).c_str(), nullptr);
  }
  return d;
}

}  // namespace

Value ResolvePlain(std::string_view text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (IsOneOf(text, {"true", "True", "TRUE"})) return true;
  if (IsOneOf(text, {"false", "False", "FALSE"})) return false;
  // Integer is tried before Float so "10" stays an integer; "1e3" fails Integer on the 'e' and
  // becomes the float 1000.
  if (auto n = Integer(text)) return *n;
  if (auto f = Float(text)) return *f;
  return std::string(text);
}

}  // namespace config

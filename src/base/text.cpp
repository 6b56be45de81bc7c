/*
 * Byte-level ASCII helpers plus the two formatters for messages. Quote walks the text one UTF-8
 * character at a time with NextRune to choose each escape. FormatFloat prints in exponent form
 * first and reads the exponent std::to_chars reports to decide whether plain form should replace
 * it.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

namespace base {
namespace {

// Only these six ASCII bytes; unlike std::isspace, the answer never depends on the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool IsPrintable(char32_t r) {
  // C0 controls, DEL and C1 controls; U+0020, the blank, counts as printable.
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  return r != 0x2028 && r != 0x2029 && r != 0xFEFF && r != 0xAD;
}

// High nibble first: the byte 0xA5 gives "a5", so the output is always twice the input's length.
std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// The first byte, and each byte after a dash, is upper-cased and every other letter lower-cased:
// "x-FORWARDED-for" gives "X-Forwarded-For". Any non-letter other than a dash also ends the
// capital, so "www_authenticate" gives "Www_authenticate".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Returns a view into the caller's own text, valid only while that text is; all-blank input gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z change, and every byte of a multi-byte UTF-8 sequence is 0x80 or above, so UTF-8
// passes through intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    // A genuine U+FFFD in the text also decodes to kReplacementChar, but with length 3, so the
    // test below also needs len == 1.
    auto [r, len] = NextRune(s);
    if (r == kReplacementChar && len == 1) {  // a byte that starts no valid sequence
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Printable characters are copied as their own len bytes, not re-encoded.
        if (IsPrintable(r)) {
          out.append(s.substr(0, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        }
    }
    // Advances past the whole character, so a multi-byte character is consumed at once.
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in exponent form, e.g. "1.2345e+06".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  // The exponent after 'e': "1.2345e+06" gives 6 and "1.5e-05" gives -5.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Exponents -4 through 5 switch to plain form: 0.0001 has exponent -4 and becomes "0.0001",
  // while 1234567 has 6 and keeps "1.234567e+06".
  if (exp < -4 || exp >= 6) return std::string(sci);
  // Without a precision, fixed form also gives the shortest round-trip digits; the buffer is
  // reused because the exponent text is no longer needed.
  auto [fixed_end, fixed_ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed_end - buf));
}

}  // namespace base

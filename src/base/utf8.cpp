/*
 * Decodes and encodes UTF-8 by hand. NextRune reads one character from the length its lead byte
 * announces and reports every malformed form as a one-byte U+FFFD. IsValidUTF8 relies on that
 * one-byte length to tell an error from a genuine U+FFFD. AppendRune writes the one- to four-byte
 * form chosen by code point range.
 */
#include "base/utf8.h"

#include <array>
#include <string>

namespace base {

std::pair<char32_t, std::size_t> NextRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes 0xC0 to 0xDF start two bytes, 0xE0 to 0xEF three, 0xF0 and above four; 0x80 to 0xBF
  // are continuation bytes and start nothing.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || s.size() < len) return {kReplacementChar, 1};
  // Keeps the lead byte's payload bits: for "é", C3 A9, this gives 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9.
  char32_t r = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  // Each length has a smallest code point it may carry, which rejects overlong forms: C0 80
  // decodes to 0, below 0x80, so it is refused.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [rune, len] = NextRune(s);
    if (rune == kReplacementChar && len == 1) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace base

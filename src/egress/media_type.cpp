#include "egress/media_type.h"

#include <cstring>

#include "base/text.h"

namespace egress {
namespace {

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Consumes a token at the start of `s`; empty when there is none.
std::string_view Token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Consumes a double-quoted string with backslash escapes; false when unclosed.
bool QuotedString(std::string_view& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// "; name=value" pairs up to the end; a lone trailing ";" is accepted.
bool Parameters(std::string_view s) {
  for (;;) {
    s = base::TrimSpace(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = base::TrimSpace(s.substr(1));
    if (s.empty()) return true;
    if (Token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!QuotedString(s)) return false;
    } else if (Token(s).empty()) {
      return false;
    }
  }
}

}  // namespace

std::optional<std::string> ParseMediaType(std::string_view value) {
  std::string_view s = base::TrimSpace(value);
  const std::string_view major = Token(s);
  if (major.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  const std::string_view minor = Token(s);
  if (minor.empty() || !Parameters(s)) return std::nullopt;
  return base::AsciiLower(major) + "/" + base::AsciiLower(minor);
}

}  // namespace egress

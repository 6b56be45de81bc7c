/*
 * Decodes the parts of a raw admin request that handlers ask for (path, headers, Host, query and
 * cookies), reading them afresh from the stored target and headers on each call, and builds JSON
 * and plain-text answers that end with a line feed.
 */
#include "admin/http.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace admin {
namespace {

// Returns -1 for a non-hex character, which decodeComponent uses to leave a malformed escape as it
// is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query component: "%41" is "A", "+" is a blank; a "%"
// without two hex digits stays as it is.
std::string decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // "a%2Bb+c" decodes to "a+b c": the escaped plus stays a plus while the bare one becomes a
      // blank.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool isAbsoluteForm(std::string_view target) {
  const std::string head = base::AsciiLower(target.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

std::string Request::Path() const {
  auto url = base::Url::Parse(target);
  // When the target does not parse as a URL, the path is everything before '?', not decoded.
  if (!url) return target.substr(0, target.find('?'));
  std::string path = url->Path();
  return path.empty() ? "/" : path;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Both names are lowered on each comparison, so "content-type" finds "Content-Type".
    if (base::AsciiLower(key) == base::AsciiLower(name)) return value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (base::AsciiLower(header.first) == base::AsciiLower(name)) return true;
  }
  return false;
}

std::string Request::Host() const {
  if (isAbsoluteForm(target)) {
    auto url = base::Url::Parse(target);
    // An absolute-form target that does not parse gives an empty host rather than falling back to
    // the Host header.
    return url ? url->Host() : std::string();
  }
  return Header("Host");
}

std::optional<std::string> Request::Query(std::string_view key) const {
  const std::size_t mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // The key is decoded before comparing, so "a%62" matches "ab".
    if (decodeComponent(pair.substr(0, eq)) != key) continue;
    // "?flag" gives an empty string, not nullopt, so a key without '=' still counts as present;
    // "?y=a+b" gives "a b".
    return eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Every Cookie header is searched in order, and within one the pairs split on ';' and are
    // trimmed; names compare exactly, letter case included.
    if (base::AsciiLower(key) != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view cookie = pair.substr(eq + 1);
      // A quoted value such as vorn_admin="abc" gives abc.
      if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"') {
        cookie = cookie.substr(1, cookie.size() - 2);
      }
      return std::string(cookie);
    }
  }
  return std::nullopt;
}

Response writeJSON(int status, const nlohmann::json& value) {
  return Response{.status = status,
                  .content_type = "application/json",
                  .body = base::DumpJSON(value) + "\n",
                  .headers = {}};
}

Response plainText(int status, std::string_view message) {
  return Response{.status = status,
                  .content_type = "text/plain; charset=utf-8",
                  .body = std::string(message) + "\n",
                  .headers = {}};
}

}  // namespace admin

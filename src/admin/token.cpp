#include <cstdlib>
#include <string_view>

#include "admin/server.h"
#include "base/base64.h"
#include "base/random.h"

namespace admin {
namespace {

constexpr std::size_t kMinTokenLength = 32;

// What a cookie value may hold unquoted: visible ASCII but blank, '"', ',',
// ';' and '\'. The token travels as a cookie and in a header.
bool cookieSafe(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> newToken() {
  const char* fixed = std::getenv("VORN_ADMIN_TOKEN");
  if (fixed != nullptr && *fixed != '\0') {
    const std::string_view token = fixed;
    if (token.size() < kMinTokenLength) {
      return base::Failf("VORN_ADMIN_TOKEN is too short: it needs at least {} characters",
                         kMinTokenLength);
    }
    if (!cookieSafe(token)) {
      return base::Failf(
          "VORN_ADMIN_TOKEN may hold only visible ASCII characters other than "
          "'\"', ',', ';' and '\\'");
    }
    return std::string(token);
  }
  auto bytes = base::RandomBytes(24);
  if (!bytes) return base::Fail(bytes.error().Wrap("cannot generate admin token"));
  return base::Base64URLEncode(*bytes);
}

}  // namespace admin

/*
 * Splits a dot-separated token and base64url-decodes its middle part into a JSON object for claim
 * lookups. refreshDelay turns the access token's exp into a wait, falling back to a short fixed
 * delay whenever the claims or exp cannot be used.
 */
#include "agent/claims.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kMinRefreshDelay{5};
constexpr std::chrono::seconds kRefreshAhead{60};

}  // namespace

base::Result<nlohmann::json> decodeClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    // With no dot left, substr gets npos as its length, so the last part runs to the end; "a..b"
    // yields three parts with an empty middle.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Failf("malformed token");
  const std::string payload = TRY_WRAP(base::Base64URLDecode(parts[1]), "decode payload");
  nlohmann::json claims = TRY_WRAP(base::ParseJSON(payload), "parse payload");
  if (!claims.is_object()) return base::Failf("parse payload: the payload is not a JSON object");
  return claims;
}

std::chrono::seconds refreshDelay(std::string_view access,
                                  std::chrono::system_clock::time_point now) {
  auto claims = decodeClaims(access);
  if (!claims) return kMinRefreshDelay;
  double exp = 0;
  if (auto it = claims->find("exp"); it != claims->end() && it->is_number()) {
    exp = it->get<double>();
  }
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // Clamped so that an absurd `exp` cannot overflow the arithmetic.
  const double wait = std::trunc(exp) - static_cast<double>(now_s.count()) -
                      static_cast<double>(kRefreshAhead.count());
  // Example: exp = now + 65 s gives a wait of 5, which is not above 5, so the minimum; exp = now +
  // 600 s gives 540 s.
  if (!(wait > static_cast<double>(kMinRefreshDelay.count()))) return kMinRefreshDelay;
  constexpr double kYear = 365.0 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(wait, kYear)));
}

std::string TextClaim(const nlohmann::json& claims, std::string_view name) {
  auto it = claims.find(name);
  // A claim that is a number or an object also yields the empty text.
  if (it == claims.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace agent

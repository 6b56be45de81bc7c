// What a webhook callback proves about itself: the signature headers the
// forges send (HMAC of the body with the instance's webhook secret), and the
// headers that are passed on to the plugin.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pluginhost {

// The first value of a request header (any letter case in `name`), or empty.
using HeaderLookup = std::function<std::string_view(std::string_view name)>;

// Whether every signature header present holds: X-Hub-Signature-256 and
// X-Hub-Signature as "<algorithm>=<hex digest>" (sha256 or sha1, any letter
// case), X-Gitea-Signature as the bare hexadecimal HMAC-SHA-256. Without
// any signature header the check holds. Digests are compared in constant time.
bool signaturesHold(const HeaderLookup& headers, std::string_view secret, std::string_view body);

// The headers handed to a plugin in deliver mode, each present with a
// non-empty value, under its name as the plugin knows it.
nlohmann::json carried(const HeaderLookup& headers);

// Whether two secrets are equal, in time that depends on neither's content
// nor length.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pluginhost

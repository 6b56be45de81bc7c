// Reading the payload of the middleware's JSON Web Tokens. Signatures are not
// verified: the connector only schedules its refresh and names itself with
// these claims; the middleware checks every token it receives.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace agent {

// The payload of a token "header.payload.signature" as a JSON object.
base::Result<nlohmann::json> decodeClaims(std::string_view token);

// How long to wait before refreshing: one minute before the access token's
// `exp`, and never sooner than 5 s from `now` (also when the claims cannot be
// read, `exp` is missing or already past).
std::chrono::seconds refreshDelay(std::string_view access, std::chrono::system_clock::time_point now);

// The text claim `name`, or the empty text when it is absent or not a text.
std::string TextClaim(const nlohmann::json& claims, std::string_view name);

}  // namespace agent

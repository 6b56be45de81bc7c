// The JSON Web Tokens nats-server exchanges with an auth callout service:
// header {"typ":"JWT","alg":"ed25519-nkey"}, the claims, and the Ed25519
// signature of "header.claims" by the key the claims name as "iss", each
// part in unpadded URL-safe Base64.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/identity.h"
#include "nkey.h"

namespace devmiddleware {

// `claims` with "iss" (the issuer's public key as `role`), "iat" (now) and a
// fresh "jti" added, signed by `issuer`.
std::string EncodeJWT(nlohmann::json claims, const identity::Identity& issuer, nkey::Role role);

// The claims of `token`, once its signature verifies against the key of
// `role` its "iss" names.
base::Result<nlohmann::json> DecodeJWT(std::string_view token, nkey::Role role);

}  // namespace devmiddleware

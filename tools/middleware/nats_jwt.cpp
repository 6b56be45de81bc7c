/*
 * Builds and checks the Ed25519-signed JWTs that nats-server exchanges with an auth callout
 * service. EncodeJWT sets the issuer's public key, the issue time and a random id in the claims,
 * then signs the Base64URL header and claims with the issuer's identity. DecodeJWT splits the
 * token at its first two dots and checks the header's alg. It then takes the public key named by
 * the claims' "iss" and verifies the signature over the first two parts before it returns the
 * claims.
 */
#include "nats_jwt.h"

#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace devmiddleware {
namespace {

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"ed25519-nkey"})";

}  // namespace

std::string EncodeJWT(nlohmann::json claims, const identity::Identity& issuer, nkey::Role role) {
  // Any "iss" already in `claims` is overwritten, so a token always names the key that signed it.
  claims["iss"] = nkey::EncodePublic(role, issuer.PublicKey());
  claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The id only has to be unique; the server does not recompute it.
  claims["jti"] = base::HexEncode(base::RandomBytes(16).value_or(std::string()));
  const std::string signed_part =
      base::Base64URLEncode(kHeader) + "." + base::Base64URLEncode(base::DumpJSON(claims));
  return signed_part + "." + issuer.Sign(signed_part);
}

base::Result<nlohmann::json> DecodeJWT(std::string_view token, nkey::Role role) {
  const std::size_t first = token.find('.');
  // When there is no first dot, `second` stays npos, so one check covers both missing dots;
  // everything after the second dot is decoded as the signature.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return base::Failf("jwt: not three parts");
  const auto header = TRY(base::ParseJSON(TRY(base::Base64URLDecode(token.substr(0, first)))));
  if (!header.is_object() || header.value("alg", "") != "ed25519-nkey") {
    return base::Failf("jwt: not signed with an nkey");
  }
  auto claims = TRY(base::ParseJSON(TRY(base::Base64URLDecode(token.substr(first + 1, second - first - 1)))));
  if (!claims.is_object() || !claims.value("iss", nlohmann::json()).is_string()) {
    return base::Failf("jwt: no issuer");
  }
  const std::string key = TRY(nkey::DecodePublic(role, claims["iss"].get<std::string>()));
  const std::string signature = TRY(base::Base64URLDecode(token.substr(second + 1)));
  if (!nkey::Verify(key, token.substr(0, second), signature)) return base::Failf("jwt: bad signature");
  return claims;
}

}  // namespace devmiddleware

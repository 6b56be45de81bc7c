/*
 * Decides what each NATS client may do and answers nats-server's auth callout with signed JWTs.
 * GrantFor turns the token a client presented into a Grant. Answer checks the server's request,
 * signs a user JWT built from that grant by UserClaims or a refusal, and wraps either in a
 * response JWT. AuthCallout holds the account-role issuer and the middleware password, and
 * ServerConfig emits the server block that trusts that issuer.
 */
#include "callout.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "nats_jwt.h"
#include "nkey.h"

namespace devmiddleware {
namespace {

using nlohmann::json;

constexpr std::string_view kGuestPrefix = "guest.";

// Exactly 32 characters, each a lowercase hex digit; uppercase or any other length fails, so such
// a token falls through to the connector lookup.
bool IsGuestId(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One direction of a user JWT's permissions: nothing at all when the grant
// names no subject (an empty list would mean "no limit").
json Direction(const std::vector<std::string>& subjects) {
  return subjects.empty() ? json{{"deny", {">"}}} : json{{"allow", subjects}};
}

// -1 for subs, data and payload leaves those limits unlimited, so only the subject lists restrict
// the client.
json UserClaims(const Grant& grant, const std::string& user_key) {
  json nats = {{"pub", Direction(grant.publish)}, {"sub", Direction(grant.subscribe)},
               {"subs", -1}, {"data", -1}, {"payload", -1}, {"type", "user"}, {"version", 2}};
  // One reply per request received, within the server's default time.
  if (grant.replies) nats["resp"] = {{"max", 1}, {"ttl", 0}};
  // "aud" names the account the client joins: the server's global one.
  return {{"sub", user_key}, {"aud", "$G"}, {"nats", nats}};
}

// The text at `path` inside `doc`; empty when any step is missing or of another type.
std::string TextAt(const json& doc, std::initializer_list<const char*> path) {
  // Walks one key per step; a non-object or absent key anywhere yields an empty string rather than
  // throwing.
  const json* at = &doc;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return {};
    at = &(*at)[key];
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// A configuration text in double quotes; the values are ours (keys, hex).
std::string Quoted(std::string_view s) {
  return fmt::format("\"{}\"", s);
}

}  // namespace

std::optional<Grant> GrantFor(std::string_view token, const ConnectorOfToken& connector_of) {
  // A guest publishes only on data.cmd.* and subscribes only to _INBOX.<gid>.>, so its inboxes
  // must start with its own id.
  if (token.starts_with(kGuestPrefix) && IsGuestId(token.substr(kGuestPrefix.size()))) {
    const std::string gid(token.substr(kGuestPrefix.size()));
    return Grant{.publish = {"data.cmd.*"}, .subscribe = {"_INBOX." + gid + ".>"}};
  }
  // An empty token is refused without calling the lookup; a connector publishes nothing but
  // replies and subscribes only to its own events subjects.
  const std::string cid = token.empty() ? std::string() : connector_of(token);
  if (cid.empty()) return std::nullopt;
  return Grant{.publish = {}, .subscribe = {"events.connector." + cid + ".>"}, .replies = true};
}

AuthCallout::AuthCallout(identity::Identity issuer, std::string password)
    : issuer_(std::move(issuer)), password_(std::move(password)) {}

AuthCallout AuthCallout::Generate() {
  auto password = base::RandomBytes(24);
  return AuthCallout(identity::Identity::Generate(), base::HexEncode(password.value_or("")));
}

base::Result<AuthCallout> AuthCallout::Load(const std::string& path) {
  const auto saved = TRY(base::ParseJSON(TRY(base::ReadFile(path))));
  if (!saved.is_object() || !saved.value("issuer_seed", json()).is_string() ||
      !saved.value("password", json()).is_string()) {
    return base::Failf("{}: needs issuer_seed and password", path);
  }
  // Decoded as an account-role seed, the role Save encodes it with.
  const std::string seed = TRY(nkey::DecodeSeed(nkey::Role::kAccount, saved["issuer_seed"].get<std::string>()));
  return AuthCallout(TRY(identity::Identity::FromSeed(seed)), saved["password"].get<std::string>());
}

base::Status AuthCallout::Save(const std::string& path) const {
  const json saved = {{"issuer_seed", nkey::EncodeSeed(nkey::Role::kAccount, issuer_.Seed())},
                      {"password", password_}};
  return base::WriteFileAtomic(path, base::DumpJSON(saved) + "\n", 0600);
}

// The doubled braces are fmt escapes for the config's literal braces; the middleware's user is
// listed in auth_users, so it skips the callout while every other client goes through it.
std::string AuthCallout::ServerConfig() const {
  // The middleware answers the connectors' requests on their guests'
  // inboxes, calls connectors and answers the callout; nothing else.
  return fmt::format(
      "authorization {{\n"
      "  users: [ {{ user: {user}, password: {password},\n"
      "    permissions: {{\n"
      "      publish: {{ allow: [\"_INBOX.>\", \"events.connector.*.>\"] }}\n"
      "      subscribe: {{ allow: [\"data.cmd.*\", \"_INBOX.>\", {callout}] }}\n"
      "      allow_responses: true\n"
      "    }} }} ]\n"
      "  auth_callout {{\n"
      "    issuer: {issuer}\n"
      "    auth_users: [ {user} ]\n"
      "  }}\n"
      "}}\n",
      fmt::arg("user", Quoted(kMiddlewareUser)), fmt::arg("password", Quoted(password_)),
      fmt::arg("callout", Quoted(kCalloutSubject)),
      fmt::arg("issuer", Quoted(nkey::EncodePublic(nkey::Role::kAccount, issuer_.PublicKey()))));
}

base::Result<std::string> AuthCallout::Answer(std::string_view request,
                                              const ConnectorOfToken& connector_of) const {
  const json claims = TRY_WRAP(DecodeJWT(request, nkey::Role::kServer), "authorisation request");
  const std::string user_key = TextAt(claims, {"nats", "user_nkey"});
  const std::string server = TextAt(claims, {"nats", "server_id", "id"});
  // Refused unless user_nkey is a user public key and the server id equals the request's issuer.
  if (!nkey::DecodePublic(nkey::Role::kUser, user_key) || server != TextAt(claims, {"iss"})) {
    return base::Failf("authorisation request: no user key or server id");
  }
  const std::string token = TextAt(claims, {"nats", "connect_opts", "auth_token"});
  json answer = {{"type", "authorization_response"}, {"version", 2}};
  // A refused client still gets a signed answer carrying "error", so Answer fails only on a
  // malformed request.
  if (auto grant = GrantFor(token, connector_of)) {
    answer["jwt"] = EncodeJWT(UserClaims(*grant, user_key), issuer_, nkey::Role::kAccount);
  } else {
    answer["error"] = "not authorised";
  }
  // The response is addressed to the requesting server through "aud".
  return EncodeJWT({{"sub", user_key}, {"aud", server}, {"nats", answer}}, issuer_, nkey::Role::kAccount);
}

}  // namespace devmiddleware

// The hosted service's NATS permissions, granted through nats-server's auth
// callout: the server sends every client's CONNECT to the middleware on
// "$SYS.REQ.USER.AUTH" and admits the client with the permissions of the
// signed user JWT that comes back, or refuses it.
//
// The responder on a connector's subjects cannot tell who published a
// request, so these permissions are what keeps other clients from calling a
// connector's tools: only the middleware publishes on
// "events.connector.<cid>.>"; a guest publishes only requests on
// "data.cmd.*" and reads only its own inbox; a connector reads only its own
// subjects and publishes only the replies to what it received.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/identity.h"

namespace devmiddleware {

inline constexpr std::string_view kCalloutSubject = "$SYS.REQ.USER.AUTH";
// The middleware's own user, let in by the server's configuration.
inline constexpr std::string_view kMiddlewareUser = "middleware";

// What one client connection may do.
struct Grant {
  std::vector<std::string> publish;    // subjects it may publish on
  std::vector<std::string> subscribe;  // subjects it may subscribe to
  bool replies = false;                // it may answer the requests it receives
  friend bool operator==(const Grant&, const Grant&) = default;
};

// The connector whose current access token `token` is; empty when none.
using ConnectorOfToken = std::function<std::string(std::string_view token)>;

// The grant for a client that presented `token`: "guest." and 32 lowercase
// hexadecimal characters (the guest id) make a guest, a connector's current
// access token makes that connector; anything else is refused (none).
std::optional<Grant> GrantFor(std::string_view token, const ConnectorOfToken& connector_of);

// The issuer key the server trusts for callout answers, made per run, and
// the password of the middleware's own user. Copies share the key.
class AuthCallout {
 public:
  static AuthCallout Generate();
  // Reads what Save wrote.
  static base::Result<AuthCallout> Load(const std::string& path);
  // Writes the issuer's seed and the password, readable by the owner only.
  base::Status Save(const std::string& path) const;

  // The nats-server configuration block that lets the middleware's user in
  // and sends every other client to the callout.
  std::string ServerConfig() const;
  const std::string& password() const { return password_; }

  // The signed answer to the server's authorisation request `request` (a JWT
  // signed by the server): the client's user JWT, or the refusal.
  base::Result<std::string> Answer(std::string_view request, const ConnectorOfToken& connector_of) const;

 private:
  AuthCallout(identity::Identity issuer, std::string password);

  identity::Identity issuer_;
  std::string password_;
};

}  // namespace devmiddleware

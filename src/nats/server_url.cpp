#include "nats/server_url.h"

#include "base/url.h"

namespace nats {

base::Result<ServerUrl> ServerUrl::Parse(std::string_view text, std::string_view ws_path) {
  auto url = base::Url::Parse(text);
  if (!url) return base::Failf("nats: invalid server URL");
  ServerUrl s;
  s.scheme = url->Scheme();
  if (s.scheme == "nats" || s.scheme == "tls") {
    s.port = "4222";
  } else if (s.scheme == "ws") {
    s.port = "80";
  } else if (s.scheme == "wss") {
    s.port = "443";
  } else {
    return base::Failf("nats: unsupported URL scheme {:?}", s.scheme);
  }
  // A NATS server greets in plain text and upgrades after INFO, also for
  // tls://; only WebSocket over TLS starts with the handshake.
  s.tls = s.scheme == "wss";
  s.websocket = s.scheme == "ws" || s.scheme == "wss";
  s.host = url->Hostname();
  if (s.host.empty()) return base::Failf("nats: server URL has no host");
  if (!url->Port().empty()) s.port = url->Port();
  s.path = ws_path.empty() ? url->Path() : std::string(ws_path);
  if (s.path.empty()) s.path = "/";
  if (auto query = url->Query(); query && s.websocket) s.path += "?" + *query;
  return s;
}

std::string ServerUrl::HostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace nats

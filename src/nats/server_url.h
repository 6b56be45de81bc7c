// The server address a connection dials, taken from its URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nats {

struct ServerUrl {
  std::string scheme;  // nats, tls, ws or wss
  std::string host;    // without brackets
  std::string port;
  std::string path;    // WebSocket upgrade path
  bool tls = false;    // TLS before anything else (wss)
  bool websocket = false;

  // Parses `url`; `ws_path`, when not empty, replaces the URL's path.
  static base::Result<ServerUrl> Parse(std::string_view url, std::string_view ws_path);
  // "host:port" for the Host header, with brackets around IPv6.
  std::string HostPort() const;
};

}  // namespace nats

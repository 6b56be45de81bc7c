// The forward proxy the environment names for an outbound connection, chosen
// as libcurl chooses it, so that the NATS link, libcurl's transfers and the
// git processes (which read the same variables) all take the same way out:
//
//   - "<scheme>_proxy", then its upper-case form, except that "http_proxy"
//     counts only in lower case (a CGI program's HTTP_PROXY may come from a
//     request header); ws and wss fall back to the http and https forms;
//   - then "all_proxy" / "ALL_PROXY";
//   - "no_proxy" / "NO_PROXY" lists hosts reached directly: "*" for all,
//     names that match themselves and their subdomains (a leading dot is
//     optional), and IP addresses or CIDR ranges.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Proxy {
  std::string url;   // as the environment gives it, credentials included
  std::string host;  // without brackets
  std::string port;  // defaulted to 1080 like libcurl when the URL has none
  std::string user;      // decoded; empty for none
  std::string password;  // decoded

  // "host:port" ("[v6]:port"): the only way a proxy is named in a message,
  // so its credentials never reach a log.
  std::string HostPort() const;
  // "Basic ..." for Proxy-Authorization; empty without credentials.
  std::string Authorization() const;
};

// Reads one environment variable; empty when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;
std::string SystemEnv(const char* name);

// The proxy for a connection to `host` over `scheme`, or nullopt for a direct
// connection. Fails when the chosen proxy's URL does not parse or is not an
// http:// proxy (the one kind every caller can speak); the message never
// carries the URL's credentials.
Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                      const EnvLookup& env = SystemEnv);

// Whether a "no_proxy" list sends `host` around the proxy.
bool BypassesProxy(std::string_view no_proxy, std::string_view host);

}  // namespace base

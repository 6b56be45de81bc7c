// One HTTP exchange of the gate on a lent libcurl slot: the request goes out
// as given, redirects are not followed, the answer's body is counted while it
// arrives and never held beyond the limit, and the context's end stops the
// transfer at once.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy_env.h"
#include "egress/curl_pool.h"
#include "egress/web_policy.h"

namespace egress {

struct Outgoing {
  std::string method{};  // sent as written
  CURLU* url = nullptr;
  std::string host{};                            // the URL's host name, for messages
  std::map<std::string, std::string> headers{};  // by canonical name
  std::string_view body{};                       // empty for none
  // Web requests: the vetted address, the only one connected to; TLS still
  // names and verifies the URL's host. Through a proxy, the tunnel is asked
  // for this address, so the proxy never looks the name up again.
  std::optional<std::string> pin{};
  // The forward proxy the environment names for this request; none: direct.
  std::optional<base::Proxy> proxy{};
  // Web requests: the policy whose types a 2xx answer's Content-Type must be
  // among; the body of a refused answer is not read.
  const WebPolicy* types = nullptr;
  std::int64_t max_body = 0;
};

struct Incoming {
  int status = 0;
  std::map<std::string, std::string> headers{};  // canonical name, first value
  std::string body{};
};

// Sends `out` and reads the answer. Connections other than to the pin (or,
// without a pin, to an address that is never a valid integration target)
// are refused as they are opened. `status` is set once the answer's status
// is known, also when reading it then fails. Errors are the texts the plugin
// sees, starting "vorn/http: ".
base::Result<Incoming> Exchange(const CurlPool::Lease& lease, const base::Context& ctx,
                                const Outgoing& out, int& status);

}  // namespace egress

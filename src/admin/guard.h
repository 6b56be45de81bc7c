// The guard in front of every admin route but the static files: the page and
// the API answer only requests that name this machine by a loopback host and,
// when they can change something, carry the local header and come from the
// page's own origin. A browser tab on another site can neither read the
// answers (the Host check defeats DNS rebinding: the request names the
// attacker's host) nor send a state-changing request that passes (the local
// header forces a CORS preflight that the server never approves; Origin names
// the other site).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/http.h"

namespace admin {

// The host of a Host value: "[::1]:8765" gives "::1", "localhost:8765"
// "localhost"; a value that does not split into a host and a port of
// digits ("localhost", "::1", "[::1]", "localhost:x") is the host as it
// stands.
std::string hostOf(std::string_view host_port);

// Whether a host is exactly "127.0.0.1", "localhost" or "::1" (byte for
// byte: no other case, no trailing dot).
bool isLoopbackHost(std::string_view host);

// The guard's refusal of a request, or nullopt when it passes:
// 403 "forbidden host" unless it names one Host (the authority of an
// absolute-form target counts) whose host is a loopback one;
// 403 "missing local header" for a POST without "X-Vorn-Local: 1";
// 403 "forbidden origin" for a request other than GET, HEAD and OPTIONS
// whose Origin header is not "http://" + its Host.
std::optional<Response> guardRefusal(const Request& request);

}  // namespace admin

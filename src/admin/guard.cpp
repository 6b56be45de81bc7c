#include "admin/guard.h"

#include <algorithm>

#include "base/text.h"

namespace admin {

std::string hostOf(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close != std::string_view::npos && close + 1 < host_port.size() && host_port[close + 1] == ':') {
      return std::string(host_port.substr(1, close - 1));
    }
    return std::string(host_port);
  }
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || host_port.substr(0, colon).contains(':')) {
    return std::string(host_port);
  }
  return std::string(host_port.substr(0, colon));
}

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

namespace {

bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::size_t hostHeaders(const Request& request) {
  return std::ranges::count_if(request.headers,
                               [](const auto& h) { return base::AsciiLower(h.first) == "host"; });
}

}  // namespace

std::optional<Response> guardRefusal(const Request& request) {
  // Two Host headers leave it open which one names the server.
  if (hostHeaders(request) > 1 || !isLoopbackHost(hostOf(request.Host()))) {
    return plainText(403, "forbidden host");
  }
  if (request.method == "POST" && request.Header("X-Vorn-Local") != "1") {
    return plainText(403, "missing local header");
  }
  if (changesState(request.method) && request.HasHeader("Origin") &&
      request.Header("Origin") != "http://" + request.Host()) {
    return plainText(403, "forbidden origin");
  }
  return std::nullopt;
}

}  // namespace admin

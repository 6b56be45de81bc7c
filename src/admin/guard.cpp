/*
 * Splits a Host value into its host, checks it against the loopback names and applies the guard's
 * three checks in order: one loopback Host, then the local header on POST, then the Origin on
 * state-changing methods; the first check that fails gives the 403.
 */
#include "admin/guard.h"

#include <algorithm>

#include "base/text.h"

namespace admin {

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::size_t hostHeaders(const Request& request) {
  return std::ranges::count_if(request.headers,
                               [](const auto& h) { return base::AsciiLower(h.first) == "host"; });
}

}  // namespace

std::string hostOf(std::string_view host_port) {
  const std::size_t colon = host_port.rfind(':');
  // "localhost" and "localhost:x" fail here and are returned unchanged.
  if (colon == std::string_view::npos || !allDigits(host_port.substr(colon + 1))) {
    return std::string(host_port);
  }
  std::string_view host = host_port.substr(0, colon);
  // "[::1]:8765" loses its brackets here and gives "::1"; a bare "::1" splits into ":" and "1",
  // and the branch below keeps it whole.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.contains(':')) {
    return std::string(host_port);  // an IPv6 address needs its brackets before a port
  }
  // Stray brackets, as in "a]:80", keep the value whole, which then fails the loopback check.
  if (host.contains('[') || host.contains(']')) return std::string(host_port);
  return std::string(host);
}

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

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

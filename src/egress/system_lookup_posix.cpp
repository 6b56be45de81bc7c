/*
 * Resolves a host name through getaddrinfo and turns each result into numeric text with
 * getnameinfo. Repeats are dropped while the resolver's order is kept.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "egress/public_ip.h"

namespace egress {

base::Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps getaddrinfo from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return base::Failf("{}", ::gai_strerror(rc));
  // Frees the result list on every return after a successful call; a failed call leaves nothing to
  // free.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // An entry that cannot be formatted is skipped; if every entry is skipped, the result is "no
    // address".
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) return base::Failf("no address");
  return addresses;
}

}  // namespace egress

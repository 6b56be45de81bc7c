/*
 * Resolves a host name through Winsock's getaddrinfo and turns each result into numeric text with
 * getnameinfo. Repeats are dropped while the resolver's order is kept, the same steps as the POSIX
 * build.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

#include "base/system_error_windows.h"
#include "egress/public_ip.h"
#include "egress/winsock_windows.h"

namespace egress {

base::Result<std::vector<std::string>> systemLookup(const std::string& host) {
  // getaddrinfo fails until Winsock has started in this process; StartWinsock does that once.
  StartWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Stream sockets only, so an address is not listed once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The resolver's errors are Winsock error codes, worded by the system.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return base::Failf("{}", base::WindowsErrorText(static_cast<DWORD>(rc)));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // ai_addrlen is a size_t on Windows, so it is narrowed to the length type getnameinfo takes.
    if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    // Repeats are dropped, and each address keeps the place where it first appeared.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) return base::Failf("no address");
  return addresses;
}

}  // namespace egress

/*
 * The POSIX versions. getnameinfo with NI_NUMERICHOST gives only numeric text, and SOCK_CLOEXEC
 * keeps the socket out of child processes.
 */
#include <netdb.h>
#include <sys/socket.h>

#include "egress/curl_socket.h"

namespace egress {

std::string SocketAddressText(const curl_sockaddr& address) {
  // For other families the text is left empty, as the header states.
  if (address.family != AF_INET && address.family != AF_INET6) return {};
  char text[NI_MAXHOST];
  if (::getnameinfo(&address.addr, address.addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

curl_socket_t OpenSocket(const curl_sockaddr& address) {
  return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

}  // namespace egress

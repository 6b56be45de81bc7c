/*
 * The Windows versions of the address-text and socket helpers. getnameinfo gives numeric text, and
 * WSASocketW makes an overlapped socket with handle inheritance turned off.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "egress/curl_socket.h"
#include "egress/winsock_windows.h"

namespace egress {

std::string SocketAddressText(const curl_sockaddr& address) {
  if (address.family != AF_INET && address.family != AF_INET6) return {};
  // StartWinsock is called before getnameinfo, as the Winsock calls in address_bytes_windows do.
  StartWinsock();
  char text[NI_MAXHOST];
  if (::getnameinfo(&address.addr, static_cast<socklen_t>(address.addrlen), text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

curl_socket_t OpenSocket(const curl_sockaddr& address) {
  // Overlapped, as sockets made by socket() are; never inherited by children.
  return ::WSASocketW(address.family, address.socktype, address.protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace egress

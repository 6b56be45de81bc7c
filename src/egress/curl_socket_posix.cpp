#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "egress/curl_socket.h"

namespace egress {

std::string SocketAddressText(const curl_sockaddr& address) {
  if (address.family != AF_INET && address.family != AF_INET6) return {};
  char text[NI_MAXHOST];
  if (::getnameinfo(&address.addr, address.addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

bool SameAddress(std::string_view a, std::string_view b) {
  auto bytes = [](std::string_view text) {
    const std::string s(text);
    std::array<std::uint8_t, 17> out{};  // the family's tag, then the address
    in_addr v4{};
    if (::inet_aton(s.c_str(), &v4) != 0) {
      out[0] = 4;
      std::memcpy(out.data() + 1, &v4, sizeof v4);
    } else if (::inet_pton(AF_INET6, s.c_str(), out.data() + 1) == 1) {
      out[0] = 6;
    }
    return out;
  };
  const auto x = bytes(a);
  return x[0] != 0 && x == bytes(b);
}

curl_socket_t OpenSocket(const curl_sockaddr& address) {
  return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

}  // namespace egress

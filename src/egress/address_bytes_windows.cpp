#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

#include "egress/address_bytes.h"
#include "egress/winsock_windows.h"

namespace egress {

std::optional<IPv4Bytes> ParseIPv4(const std::string& text) {
  StartWinsock();
  IPv4Bytes bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<IPv4Bytes> ParseIPv4AnyForm(const std::string& text) {
  // Not strict: one to four parts, each decimal, octal or hexadecimal, as
  // the resolver reads them; the whole text must be the address.
  LPSTR end = nullptr;
  in_addr address{};
  if (::RtlIpv4StringToAddressA(text.c_str(), FALSE, &end, &address) != 0 || *end != '\0') {
    return std::nullopt;
  }
  IPv4Bytes bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

std::optional<IPv6Bytes> ParseIPv6(const std::string& text) {
  StartWinsock();
  IPv6Bytes bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace egress

/*
 * Reads textual IPv4 and IPv6 addresses into bytes. inet_pton takes only the strict forms, and
 * inet_aton takes every form a resolver accepts.
 */
#include <arpa/inet.h>

#include <cstring>

#include "egress/address_bytes.h"

namespace egress {

std::optional<IPv4Bytes> ParseIPv4(const std::string& text) {
  IPv4Bytes bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<IPv4Bytes> ParseIPv4AnyForm(const std::string& text) {
  in_addr address{};
  if (::inet_aton(text.c_str(), &address) == 0) return std::nullopt;
  IPv4Bytes bytes{};
  // in_addr holds the address in network order, so "127.1" yields {127, 0, 0, 1}.
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

std::optional<IPv6Bytes> ParseIPv6(const std::string& text) {
  IPv6Bytes bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace egress

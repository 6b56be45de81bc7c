// Textual IP addresses read into their bytes by the system's own parser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace egress {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// The dotted quad only: "127.0.0.1", not "127.1".
std::optional<IPv4Bytes> ParseIPv4(const std::string& text);

// Every form a resolver accepts for an IPv4 address: "127.0.0.1", "127.1",
// "2130706433", "0x7f.0.0.1".
std::optional<IPv4Bytes> ParseIPv4AnyForm(const std::string& text);

// An IPv6 address without brackets or zone.
std::optional<IPv6Bytes> ParseIPv6(const std::string& text);

}  // namespace egress

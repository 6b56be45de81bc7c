/*
 * Decides whether two textual addresses are equal by comparing their bytes, tagged with the
 * family, as read by the address_bytes parsers.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "egress/address_bytes.h"
#include "egress/curl_socket.h"

namespace egress {

bool SameAddress(std::string_view a, std::string_view b) {
  auto bytes = [](std::string_view text) {
    const std::string s(text);
    std::array<std::uint8_t, 17> out{};  // the family's tag, then the address
    if (const auto v4 = ParseIPv4AnyForm(s)) {
      out[0] = 4;
      std::copy(v4->begin(), v4->end(), out.begin() + 1);
    } else if (const auto v6 = ParseIPv6(s)) {
      out[0] = 6;
      std::copy(v6->begin(), v6->end(), out.begin() + 1);
    }
    return out;
  };
  const auto x = bytes(a);
  // A text that parses as neither family keeps tag 0 and equals nothing, not even the same text.
  return x[0] != 0 && x == bytes(b);
}

}  // namespace egress

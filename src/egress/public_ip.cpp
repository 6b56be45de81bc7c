#include "egress/public_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace egress {
namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

struct Range4 {
  V4 base;
  int bits;
};
struct Range6 {
  V6 base;
  int bits;
};

// Whether the first `bits` bits of `addr` are those of `base` (same sizes).
bool InRange(std::span<const std::uint8_t> addr, std::span<const std::uint8_t> base, int bits) {
  const std::size_t whole = static_cast<std::size_t>(bits / 8);
  if (!std::equal(addr.begin(), addr.begin() + whole, base.begin())) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (addr[whole] & mask) == (base[whole] & mask);
}

constexpr Range4 kNonPublic4[] = {
    {{127, 0, 0, 0}, 8},     // loopback
    {{10, 0, 0, 0}, 8},      // private
    {{172, 16, 0, 0}, 12},   // private
    {{192, 168, 0, 0}, 16},  // private
    {{169, 254, 0, 0}, 16},  // link-local
    {{224, 0, 0, 0}, 4},     // multicast (link-local multicast included)
    {{0, 0, 0, 0}, 8},       // this network (unspecified included)
    {{100, 64, 0, 0}, 10},   // shared address space
};

constexpr Range6 kNonPublic6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 128},  // unspecified
    {{0xfc}, 7},                                              // unique local
    {{0xfe, 0x80}, 10},                                       // link-local
    {{0xff}, 8},                                              // multicast
};

// The IPv4 address an IPv6 address stands for, when it carries one.
std::optional<V4> EmbeddedV4(const V6& a) {
  constexpr V6 kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  constexpr V6 kNat64 = {0x00, 0x64, 0xff, 0x9b};
  constexpr V6 k6to4 = {0x20, 0x02};
  if (InRange(a, kMapped, 96) || InRange(a, kNat64, 96)) return V4{a[12], a[13], a[14], a[15]};
  if (InRange(a, k6to4, 16)) return V4{a[2], a[3], a[4], a[5]};
  return std::nullopt;
}

bool IsPublic4(const V4& a) {
  for (const Range4& r : kNonPublic4) {
    if (InRange(a, r.base, r.bits)) return false;
  }
  return true;
}

}  // namespace

bool isPublicIP(std::string_view address) {
  const std::string text(address);
  V4 v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return IsPublic4(v4);
  V6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  if (std::optional<V4> inner = EmbeddedV4(v6)) return IsPublic4(*inner);
  for (const Range6& r : kNonPublic6) {
    if (InRange(v6, r.base, r.bits)) return false;
  }
  return true;
}

base::Result<std::string> publicAddressFor(std::string_view host, const LookupFunc& lookup) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  std::array<std::uint8_t, 16> scratch{};
  if (::inet_pton(AF_INET, name.c_str(), scratch.data()) == 1 ||
      ::inet_pton(AF_INET6, name.c_str(), scratch.data()) == 1) {
    if (!isPublicIP(name)) return base::Failf("{} is not a public address", name);
    return name;
  }
  auto addresses = lookup(name);
  if (!addresses) return base::Fail(addresses.error().WrapAs(
      fmt::format("cannot resolve {}: {}", name, addresses.error().message())));
  if (addresses->empty()) return base::Failf("{} resolves to nothing", name);
  for (const std::string& a : *addresses) {
    if (!isPublicIP(a)) {
      return base::Failf("{} resolves to {}, which is not a public address", name, a);
    }
  }
  return addresses->front();
}

}  // namespace egress

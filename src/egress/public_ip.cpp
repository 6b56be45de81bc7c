#include "egress/public_ip.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "egress/address_bytes.h"

namespace egress {
namespace {

using V4 = IPv4Bytes;
using V6 = IPv6Bytes;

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

// Loopback (::1) and unspecified (::) are judged as the IPv4-compatible
// 0.0.0.1 and 0.0.0.0 (see EmbeddedV4).
constexpr Range6 kNonPublic6[] = {
    {{0xfc}, 7},         // unique local
    {{0xfe, 0x80}, 10},  // link-local
    {{0xff}, 8},         // multicast
};

// The IPv4 address an IPv6 address stands for, when it carries one. The
// IPv4-compatible form (::a.b.c.d) covers :: and ::1 too, which come out as
// 0.0.0.0 and 0.0.0.1: unspecified and "this network", so still not public.
std::optional<V4> EmbeddedV4(const V6& a) {
  constexpr V6 kCompatible = {};
  constexpr V6 kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  constexpr V6 kNat64 = {0x00, 0x64, 0xff, 0x9b};
  constexpr V6 k6to4 = {0x20, 0x02};
  if (InRange(a, kCompatible, 96) || InRange(a, kMapped, 96) || InRange(a, kNat64, 96)) {
    return V4{a[12], a[13], a[14], a[15]};
  }
  if (InRange(a, k6to4, 16)) return V4{a[2], a[3], a[4], a[5]};
  return std::nullopt;
}

constexpr Range4 kNeverValid4[] = {
    {{169, 254, 0, 0}, 16},  // link-local unicast
    {{224, 0, 0, 0}, 24},    // link-local multicast
    {{0, 0, 0, 0}, 32},      // unspecified
};

// Unspecified (::) is judged as the IPv4-compatible 0.0.0.0.
constexpr Range6 kNeverValid6[] = {
    {{0xfe, 0x80}, 10},  // link-local unicast
    {{0xff, 0x02}, 16},  // link-local multicast
};

template <typename Addr, typename Range, std::size_t N>
bool InAny(const Addr& a, const Range (&ranges)[N]) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [&](const Range& r) { return InRange(a, r.base, r.bits); });
}

// Whether the textual address falls in one of the ranges, an IPv4 address
// carried inside IPv6 judged by the IPv4 ranges; nullopt when the text is not
// an address. An IPv6 zone ("fe80::1%eth0") does not change the address.
template <std::size_t N4, std::size_t N6>
std::optional<bool> Within(std::string_view address, const Range4 (&ranges4)[N4],
                           const Range6 (&ranges6)[N6]) {
  const std::string text(address.substr(0, address.find('%')));
  if (const std::optional<V4> v4 = ParseIPv4(text)) return InAny(*v4, ranges4);
  const std::optional<V6> v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  if (std::optional<V4> inner = EmbeddedV4(*v6)) return InAny(*inner, ranges4);
  return InAny(*v6, ranges6);
}

}  // namespace

bool isPublicIP(std::string_view address) {
  const std::optional<bool> excluded = Within(address, kNonPublic4, kNonPublic6);
  return excluded.has_value() && !*excluded;
}

bool isNeverValidTarget(std::string_view address) {
  return Within(address, kNeverValid4, kNeverValid6).value_or(true);
}

bool isIPLiteral(std::string_view host) {
  const std::string text(host);
  return ParseIPv4(text) || ParseIPv6(text);
}

base::Result<std::string> publicAddressFor(std::string_view host, const LookupFunc& lookup) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  if (isIPLiteral(name)) {
    if (!isPublicIP(name)) return base::Failf("{} is not a public address", name);
    return name;
  }
  auto addresses = lookup(name);
  if (!addresses)
    return base::Fail(addresses.error().WrapAs(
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

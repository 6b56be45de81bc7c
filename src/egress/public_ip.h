// Whether an address belongs to the public internet, and the vetted address a
// web request of a plugin may be sent to.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace egress {

// Whether the textual IPv4 or IPv6 address is public: not loopback, private,
// link-local, multicast, unspecified, "this network" or shared address space.
// An IPv4 address carried inside IPv6 (IPv4-compatible ::/96, IPv4-mapped
// ::ffff:0:0/96, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged as that IPv4
// address, because that is where a packet to it may end up. Text that is not
// an address is not public.
bool isPublicIP(std::string_view address);

// Whether no configured integration can live at the textual address:
// link-local unicast (cloud metadata services among them), link-local
// multicast or unspecified (which Linux connects to the machine itself).
// IPv4 carried inside IPv6 is judged as IPv4, as above; text that is not an
// address cannot be judged and counts as never valid.
bool isNeverValidTarget(std::string_view address);

// Whether `host` is an IPv4 address in dotted-quad form or an IPv6 address
// (without brackets).
bool isIPLiteral(std::string_view host);

// Resolves a host name to its addresses (the system resolver in production).
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The one address a web request to `host` may connect to: the host itself
// when it is a public address literal (brackets allowed), else the first
// address `lookup` gives, provided every address it gives is public.
base::Result<std::string> publicAddressFor(std::string_view host, const LookupFunc& lookup);

// The system resolver: every address of `host` in the order it gives them,
// each once (an address literal, or a numeric form such as "127.1", yields
// itself). Errors: "no address" or the resolver's own words.
base::Result<std::vector<std::string>> systemLookup(const std::string& host);

}  // namespace egress

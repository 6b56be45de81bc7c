/*
 * Checks how egress classifies addresses and resolves hosts. isPublicIP rejects loopback, private,
 * shared, link-local, multicast and unspecified ranges, and it finds them even inside IPv4-mapped,
 * IPv4-compatible, NAT64 and 6to4 forms. isNeverValidTarget flags a narrower set. publicAddressFor
 * combines a lookup with that classification. Each test runs a table of cases through one
 * function, and only SystemLookupReadsNumericForms uses the real system resolver; the
 * publicAddressFor cases inject their lookup.
 */
#include "egress/public_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace egress {
namespace {

TEST(PublicIPTest, Table) {
  struct Case {
    std::string address;
    bool want;
  };
  // Text that does not parse, the empty string included, is classed as not public rather than
  // reported as an error.
  const std::vector<Case> cases = {
      {"", false},
      {"not-an-address", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.1", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe00::1", true},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"224.0.0.1", false},
      {"224.0.0.255", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"239.255.255.250", false},
      {"ff0e::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"255.255.255.255", true},
      {"240.0.0.1", true},
      {"192.0.2.1", true},
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      // IPv4 in IPv6 form is judged as IPv4.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:a9fe:a9fe", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:8.8.8.8", true},
      // So is the IPv4-compatible form; :: and ::1 stay what they are.
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::169.254.169.254", false},
      {"::100.64.0.1", false},
      {"::224.0.0.1", false},
      {"::8.8.8.8", true},
      {"::0:0808:0808", true},
      {"fe80::1%eth0", false},
      // NAT64 and 6to4 carry an IPv4 address too.
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:7f00:1::", false},
      {"2002:c0a8:0101::1", false},
      {"2002:0808:0808::1", true},
  };
  // All rows share one assertion line, so the streamed address is what identifies the failing row.
  for (const Case& c : cases) EXPECT_EQ(isPublicIP(c.address), c.want) << c.address;
}

TEST(PublicIPTest, NeverValidTargets) {
  struct Case {
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"224.0.0.1", true},
      {"224.0.0.255", true},
      {"ff02::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"::ffff:169.254.169.254", true},
      {"::169.254.169.254", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"2002:a9fe:a9fe::", true},
      {"::ffff:0.0.0.0", true},
      {"not an address", true},
      {"", true},
      // Loopback, private and other multicast addresses are operators' hosts.
      {"127.0.0.1", false},
      {"::1", false},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"fd00::1", false},
      {"224.0.1.1", false},
      {"ff05::1", false},
      {"0.0.0.1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNeverValidTarget(c.address), c.want) << c.address;
}

TEST(PublicIPTest, SystemLookupReadsNumericForms) {
  for (const std::string host : {"127.0.0.1", "2130706433", "0x7f.1", "127.1", "0177.0.0.1"}) {
    auto got = systemLookup(host);
    // The streamed got.error() is evaluated only when the assertion fails, which is exactly when
    // there is an error to read.
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1"}) << host;
  }
  auto v6 = systemLookup("::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
  EXPECT_FALSE(systemLookup("no-such-host.invalid").has_value());
}

// The lambda ignores the host it is given and returns the list in the given order. It captures its
// own copy of the vector, so it stays valid after the caller's vector is gone.
LookupFunc Answer(std::vector<std::string> addresses) {
  return [addresses](const std::string&) -> base::Result<std::vector<std::string>> {
    return addresses;
  };
}

// A literal address, with or without IPv6 brackets, is judged directly and never passed to the
// lookup. A name is resolved, every returned address must be public, and the first one is the
// result. The error text distinguishes a failed lookup, an empty answer and a non-public answer,
// and it names the offending address.
TEST(PublicIPTest, PublicAddressFor) {
  struct Case {
    std::string host;
    LookupFunc lookup;
    // want holds the expected address when ok is true and the exact error message when it is
    // false.
    std::string want;  // the address, or the error
    bool ok;
  };
  // This lookup records a failure if it is ever called, so any literal case that reaches
  // resolution fails. It still returns a Result so the call can complete.
  const LookupFunc unused = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "looked up " << host;
    return base::Failf("not expected");
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", unused, "8.8.8.8", true},
      {"[2001:db8::1]", unused, "2001:db8::1", true},
      {"2001:db8::1", unused, "2001:db8::1", true},
      {"127.0.0.1", unused, "127.0.0.1 is not a public address", false},
      {"[::ffff:10.0.0.1]", unused, "::ffff:10.0.0.1 is not a public address", false},
      {"example.com", Answer({"93.184.216.34", "2606:2800::1"}), "93.184.216.34", true},
      {"example.com", Answer({"93.184.216.34", "192.168.0.10"}),
       "example.com resolves to 192.168.0.10, which is not a public address", false},
      {"example.com", Answer({}), "example.com resolves to nothing", false},
      {"nowhere.test",
       [](const std::string&) -> base::Result<std::vector<std::string>> {
         return base::Failf("no such host");
       },
       "cannot resolve nowhere.test: no such host", false},
  };
  for (const Case& c : cases) {
    auto got = publicAddressFor(c.host, c.lookup);
    if (c.ok) {
      // With no value, the error message explains the failure; has_value is checked first so *got
      // is read only on success.
      ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.host;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace egress

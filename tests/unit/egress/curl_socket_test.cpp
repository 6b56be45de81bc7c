#include "egress/curl_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace egress {
namespace {

// The pin of a web request holds only if the address connected to is the
// vetted one in whatever form either is written; anything else must differ.
TEST(SameAddressTest, Table) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.1", true},
      {"127.0.0.1", "2130706433", true},
      {"127.0.0.1", "0x7f.0.0.1", true},
      {"203.0.113.10", "203.0.113.10", true},
      {"2001:db8::1", "2001:DB8::1", true},
      {"2001:db8::1", "2001:db8:0::1", true},
      {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
      {"203.0.113.10", "203.0.113.11", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"2001:db8::1", "2001:db8::2", false},
      // The same IPv4 address carried in IPv6 is another address to connect to.
      {"127.0.0.1", "::ffff:127.0.0.1", false},
      // Text that is no address is never the same, not even as itself.
      {"example.com", "example.com", false},
      {"", "", false},
      {"127.0.0.1", "", false},
      {"256.0.0.1", "0.0.0.1", false},
      {"2001:db8::1%eth0", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameAddress(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SameAddress(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace egress

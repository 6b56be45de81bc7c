#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

SysTime At(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
  return sys_days(year(y) / m / d) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(ns);
}

TEST(TimeTest, FormatDropsTrailingZeros) {
  struct Case {
    SysTime t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {At(2026, 12, 15, 10, 45, 58), "2026-12-15T10:45:58Z"},
      {At(2026, 12, 15, 10, 45, 58, 500000000), "2026-12-15T10:45:58.5Z"},
      {At(2026, 1, 2, 3, 4, 5, 120000), "2026-01-02T03:04:05.00012Z"},
      {At(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999999999Z"},
      {At(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(TimeTest, ParseOffsetsAndFractions) {
  struct Case {
    std::string in;
    SysTime want;
  };
  const std::vector<Case> cases = {
      {"2026-12-15T12:45:58+02:00", At(2026, 12, 15, 10, 45, 58)},
      {"2026-12-15T00:15:00-01:30", At(2026, 12, 15, 1, 45, 0)},
      {"2026-12-15t10:45:58.25z", At(2026, 12, 15, 10, 45, 58, 250000000)},
      {"2026-12-15T10:45:58.1234567891Z", At(2026, 12, 15, 10, 45, 58, 123456789)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TimeTest, ParseRejectsMalformed) {
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15 10:45:58Z", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T10:45:58", "2026-12-15T10:45:58.Z", "2026-12-15T10:45:58+0200",
        "2026-12-15T10:45:58Zjunk", "２026-12-15T10:45:58Z"}) {
    auto got = ParseRFC3339(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find("not an RFC 3339 time"), std::string::npos);
  }
}

}  // namespace
}  // namespace base

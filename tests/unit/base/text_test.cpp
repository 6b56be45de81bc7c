#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(QuoteTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"jira", R"("jira")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Привет ☃", "\"Привет ☃\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf"
       "bom",
       R"("\ufeffbom")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatFloatTest, ShortestExactForm) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(TrimSpaceTest, Cases) {
  EXPECT_EQ(TrimSpace("  tok \r\n"), "tok");
  EXPECT_EQ(TrimSpace("\t\v\f"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(AsciiLower("WSS-Ü"), "wss-Ü");
}

TEST(CanonicalHeaderTest, Cases) {
  EXPECT_EQ(CanonicalHeader("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeader("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeader("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeader("x--y"), "X--Y");
  EXPECT_EQ(CanonicalHeader("Ü-x"), "Ü-X");
}

}  // namespace
}  // namespace base

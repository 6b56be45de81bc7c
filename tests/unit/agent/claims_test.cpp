/*
 * Checks how agent tokens are read. decodeClaims takes the middle of a three-part, dot-separated
 * token, base64url-decodes it and requires a JSON object. refreshDelay turns the exp claim into a
 * wait before the next refresh. TextClaim returns a claim only when it is a string.
 */
#include "agent/claims.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace agent {
namespace {

// Wraps a JSON payload as the middle part of a token; the outer parts are fixed text, so only the
// payload varies between cases.
std::string Token(const std::string& payload) {
  return "eyJhbGciOiJFZERTQSJ9." + base::Base64URLEncode(payload) + ".c2ln";
}

TEST(ClaimsTest, DecodeClaims) {
  struct Case {
    std::string name, token, want_error;
  };
  // Errors are matched by prefix. In the padded case the two bytes of "{}" encode to three
  // characters, so the appended '=' sits at input byte 3, which is where the decoder reports it.
  const std::vector<Case> cases = {
      {"three parts", Token(R"({"cid":"c1","exp":5})"), ""},
      {"two parts", "a.b", "malformed token"},
      {"four parts", "a.b.c.d", "malformed token"},
      {"padded payload", "a." + base::Base64URLEncode("{}") + "=.c",
       "decode payload: illegal base64 data at input byte 3"},
      {"not JSON", Token("nope"), "parse payload: "},
      {"not an object", Token("[1]"), "parse payload: the payload is not a JSON object"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto claims = decodeClaims(tc.token);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(claims.has_value()) << claims.error().message();
      EXPECT_EQ(TextClaim(*claims, "cid"), "c1");
      EXPECT_EQ(TextClaim(*claims, "exp"), "");  // a number, not a text
      continue;
    }
    ASSERT_FALSE(claims.has_value());
    // starts_with lets the not-JSON case accept any parser message after the fixed "parse payload:
    // " prefix.
    EXPECT_TRUE(claims.error().message().starts_with(tc.want_error)) << claims.error().message();
  }
}

TEST(ClaimsTest, RefreshDelayIsAMinuteAheadAndAtLeastFiveSeconds) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const long t = 1'700'000'000;
  struct Case {
    std::string name, token;
    long want;
  };
  // now and t are the same instant, so each delay is exp minus t minus 60, truncated to whole
  // seconds and at least 5. For example, 600 ahead gives 540, while 30 ahead and the past give 5.
  // Missing, non-numeric or unreadable exp also give 5, and 1e300 is capped at one year.
  const std::vector<Case> cases = {
      {"ten minutes ahead", Token(fmt::format(R"({{"exp":{}}})", t + 600)), 540},
      {"fraction truncated", Token(fmt::format(R"({{"exp":{}.9}})", t + 600)), 540},
      {"65 s ahead", Token(fmt::format(R"({{"exp":{}}})", t + 65)), 5},
      {"30 s ahead", Token(fmt::format(R"({{"exp":{}}})", t + 30)), 5},
      {"past", Token(fmt::format(R"({{"exp":{}}})", t - 3600)), 5},
      {"missing", Token(R"({"cid":"c"})"), 5},
      {"not a number", Token(R"({"exp":"soon"})"), 5},
      {"unreadable", "garbage", 5},
      {"absurdly far", Token(R"({"exp":1e300})"), 365L * 24 * 3600},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(refreshDelay(tc.token, now).count(), tc.want);
  }
}

}  // namespace
}  // namespace agent

#include "egress/domain_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace egress {
namespace {

base::Url U(const std::string& text) {
  auto url = base::Url::Parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

TEST(DomainPatternTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "an empty entry"},
      {"   \t ", "an empty entry"},
      {"https://example.com",
       "\"https://example.com\": write the domain without a scheme (example.com, not "
       "https://example.com)"},
      {"exаmple.com", "\"exаmple.com\": only ASCII — a look-alike letter is a different domain"},
      {"example.com/a b", "\"example.com/a b\": no whitespace"},
      {"example.com/a\tb", "\"example.com/a\\tb\": no whitespace"},
      {".example.com", "\".example.com\": not a domain"},
      {"example.com.", "\"example.com.\": not a domain"},
      {"/path", "\"/path\": not a domain"},
      {"*.example.com",
       "\"*.example.com\": no wildcard in the domain — subdomains are included already"},
      {"example.com:8080", "\"example.com:8080\": a rule names a site, not a port"},
      {"exa_mple.com", "\"exa_mple.com\": not a domain"},
      {"example.com?q", "\"example.com?q\": not a domain"},
      // The scheme check comes before the character checks.
      {"ftp://пример.рф",
       "\"ftp://пример.рф\": write the domain without a scheme (example.com, "
       "not https://example.com)"},
  };
  for (const Case& c : cases) {
    auto got = ParseDomainPattern(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(DomainPatternTest, ParseKeepsTextLowersDomainAndSplitsPath) {
  struct Case {
    std::string text;
    std::string host;
    std::vector<std::string> segments;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"  GitHub.COM  ", "github.com", {}, "GitHub.COM"},
      {"github.com/Acme//Repo/", "github.com", {"Acme", "Repo"}, "github.com/Acme//Repo/"},
      {"docs.example.org/*/api", "docs.example.org", {"*", "api"}, "docs.example.org/*/api"},
      {"10.0.0.1", "10.0.0.1", {}, "10.0.0.1"},
      {"example.com/", "example.com", {}, "example.com/"},
  };
  for (const Case& c : cases) {
    auto got = ParseDomainPattern(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->segments, c.segments);
    EXPECT_EQ(got->String(), c.raw);
  }
}

TEST(DomainPatternTest, Test) {
  using M = DomainPattern::Match;
  struct Case {
    std::string pattern;
    std::string url;
    M want;
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com/", M::kYes},
      {"example.com", "https://EXAMPLE.com:8443/x", M::kYes},
      {"example.com", "https://api.example.com/x", M::kYes},
      {"example.com", "https://a.b.example.com", M::kYes},
      // Look-alikes: same ending without a dot, or the domain inside another.
      {"example.com", "https://badexample.com/", M::kNo},
      {"example.com", "https://example.com.evil.net/", M::kNo},
      {"example.com", "https://example.co/", M::kNo},
      {"example.com", "https://xn--exmple-cua.com/", M::kNo},
      {"api.example.com", "https://example.com/", M::kNo},
      // One trailing dot is the same name to DNS.
      {"pastebin.com", "https://pastebin.com./raw", M::kYes},
      {"pastebin.com", "https://pastebin.com../raw", M::kNo},
      // Path segments: "*" is any one segment, more segments are free.
      {"github.com/*/issues", "https://github.com/acme/issues/7", M::kYes},
      {"github.com/*/issues", "https://github.com/acme/pulls", M::kNo},
      {"github.com/*/issues", "https://github.com/acme", M::kNo},
      {"github.com/acme", "https://github.com//acme//x", M::kYes},
      {"github.com/acme", "https://github.com/acme%2Dx", M::kNo},
      {"github.com/acme", "https://github.com/%61cme/x", M::kYes},
      // Case in paths is kept and compared byte for byte; another case may
      // still be the same path to a server.
      {"github.com/Acme", "https://github.com/Acme/x", M::kYes},
      {"github.com/Acme", "https://github.com/acme/x", M::kAmbiguous},
      {"github.com/acme", "https://github.com/ACME/x", M::kAmbiguous},
      {"github.com/acme", "https://github.com/ACMF/x", M::kNo},
      // A path that the server may resolve differently is never certain.
      {"github.com/acme", "https://github.com/acme/../evil", M::kAmbiguous},
      {"github.com/acme", "https://github.com/x/../acme", M::kAmbiguous},
      {"github.com/acme", "https://github.com/acme/./x", M::kAmbiguous},
      {"github.com/acme", "https://github.com/acme%2F..%2Fevil", M::kAmbiguous},
      {"github.com/acme", "https://github.com/acme/x%2fy", M::kAmbiguous},
      {"github.com/*", "https://github.com/%2E%2E/evil", M::kAmbiguous},
      {"github.com/acme", "https://github.com/x%5C..%5Cacme", M::kAmbiguous},
      {"github.com/acme", "https://github.com/acme/..;/evil", M::kAmbiguous},
      {"github.com/acme", "https://github.com/acme/%2e%2e;x=1/evil", M::kAmbiguous},
      {"github.com/acme", "https://github.com/acme/..x/y", M::kYes},
      {"github.com/acme", "https://evil.com/acme/../x", M::kNo},
      // Without path segments the path does not matter.
      {"github.com", "https://github.com/acme/../evil", M::kYes},
      // A query is not a path.
      {"github.com/acme", "https://github.com/acme?next=%2F..%2F", M::kYes},
  };
  for (const Case& c : cases) {
    auto pattern = ParseDomainPattern(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    const base::Url url = U(c.url);
    EXPECT_EQ(pattern->Test(url), c.want) << c.pattern << " vs " << c.url;
    EXPECT_EQ(pattern->Matches(url), c.want == M::kYes) << c.pattern << " vs " << c.url;
    EXPECT_EQ(pattern->MayMatch(url), c.want != M::kNo) << c.pattern << " vs " << c.url;
  }
}

}  // namespace
}  // namespace egress

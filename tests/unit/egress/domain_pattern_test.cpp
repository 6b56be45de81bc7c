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
      {"*.example.com", "\"*.example.com\": no wildcard in the domain — subdomains are included already"},
      {"example.com:8080", "\"example.com:8080\": a rule names a site, not a port"},
      {"exa_mple.com", "\"exa_mple.com\": not a domain"},
      {"example.com?q", "\"example.com?q\": not a domain"},
      // The scheme check comes before the character checks.
      {"ftp://пример.рф", "\"ftp://пример.рф\": write the domain without a scheme (example.com, "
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

TEST(DomainPatternTest, Matches) {
  struct Case {
    std::string pattern;
    std::string url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com/", true},
      {"example.com", "https://EXAMPLE.com:8443/x", true},
      {"example.com", "https://api.example.com/x", true},
      {"example.com", "https://a.b.example.com", true},
      // Look-alikes: same ending without a dot, or the domain inside another.
      {"example.com", "https://badexample.com/", false},
      {"example.com", "https://example.com.evil.net/", false},
      {"example.com", "https://example.co/", false},
      {"example.com", "https://xn--exmple-cua.com/", false},
      {"api.example.com", "https://example.com/", false},
      // One trailing dot is the same name to DNS.
      {"pastebin.com", "https://pastebin.com./raw", true},
      {"pastebin.com", "https://pastebin.com../raw", false},
      // Path segments: "*" is any one segment, more segments are free.
      {"github.com/*/issues", "https://github.com/acme/issues/7", true},
      {"github.com/*/issues", "https://github.com/acme/pulls", false},
      {"github.com/*/issues", "https://github.com/acme", false},
      {"github.com/acme", "https://github.com//acme//x", true},
      {"github.com/acme", "https://github.com/acme%2Dx", false},
      {"github.com/acme", "https://github.com/%61cme/x", true},
      // Case in paths is kept and compared byte for byte.
      {"github.com/Acme", "https://github.com/Acme/x", true},
      {"github.com/Acme", "https://github.com/acme/x", false},
      {"github.com/acme", "https://github.com/ACME/x", false},
      // A path that the server resolves differently never matches.
      {"github.com/acme", "https://github.com/acme/../evil", false},
      {"github.com/acme", "https://github.com/acme/./x", false},
      {"github.com/acme", "https://github.com/acme%2F..%2Fevil", false},
      {"github.com/acme", "https://github.com/acme/x%2fy", false},
      {"github.com/*", "https://github.com/%2E%2E/evil", false},
      // Without path segments the path does not matter.
      {"github.com", "https://github.com/acme/../evil", true},
      // A query is not a path.
      {"github.com/acme", "https://github.com/acme?next=%2F..%2F", true},
  };
  for (const Case& c : cases) {
    auto pattern = ParseDomainPattern(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->Matches(U(c.url)), c.want) << c.pattern << " vs " << c.url;
  }
}

}  // namespace
}  // namespace egress

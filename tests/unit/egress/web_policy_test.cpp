/*
 * Exercises WebPolicy, which NewWebPolicy builds from an allow list, a deny list and a list of
 * allowed media types. Construction validates each list in turn and normalises the types. Allows
 * then judges a parsed URL by scheme, host and path rules, AllowsType judges a response's content
 * type, and Label renders the policy as a short summary. The helpers U and Policy record a failure
 * when their fixture is invalid, so the case tables only state inputs and expected messages.
 */
#include "egress/web_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace egress {
namespace {

using List = std::vector<std::string>;

// Parses a fixture URL and marks the test failed if the text does not parse.
base::Url U(const std::string& text) {
  auto url = base::Url::Parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

// types defaults to empty, which the AllowsType cases show admits every content type.
WebPolicy Policy(const List& allow, const List& deny, const List& types = {}) {
  auto policy = NewWebPolicy(allow, deny, types);
  EXPECT_TRUE(policy.has_value()) << policy.error().message();
  return *policy;
}

TEST(WebPolicyTest, NewWebPolicyErrors) {
  struct Case {
    List allow, deny, types;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"ok.com", "https://x.com"},
       {},
       {},
       "allow list: \"https://x.com\": write the domain without a scheme (example.com, not "
       "https://example.com)"},
      {{}, {"x.com:80"}, {}, "deny list: \"x.com:80\": a rule names a site, not a port"},
      {{""}, {"bad:1"}, {}, "allow list: an empty entry"},
      {{},
       {},
       {"text/html", "json"},
       "content types: \"json\" is not a media type (text/html, application/json, text/*)"},
      {{},
       {},
       {" text/ "},
       "content types: \" text/ \" is not a media type (text/html, application/json, text/*)"},
      {{},
       {},
       {"text/html; charset"},
       "content types: \"text/html; charset\" is not a media type (text/html, application/json, "
       "text/*)"},
  };
  // The whole message is compared, so it must quote the entry exactly and name its list.
  for (const Case& c : cases) {
    auto got = NewWebPolicy(c.allow, c.deny, c.types);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Valid types are trimmed, lower-cased and stripped of parameters, so " Text/HTML; charset=utf-8
  // " is stored as text/html, while the given order and wildcards are kept.
  WebPolicy p = Policy({}, {}, {" Text/HTML; charset=utf-8 ", "text/*", "application/json"});
  EXPECT_EQ(p.types, (List{"text/html", "text/*", "application/json"}));
}

// Only http and https pass, in any case, and a URL must name a host. A host rule also matches
// subdomains, a trailing dot and an explicit port, but not a longer name ending in the same
// letters, such as notpastebin.com. Errors quote the host as written, port included, and the
// matching rule. Path patterns apply after dot segments and %2F or %2e escapes are resolved. A
// deny rule ignores case, but an allow rule does not, so /ACME falls outside github.com/acme.
TEST(WebPolicyTest, Allows) {
  struct Case {
    WebPolicy policy;
    std::string url;
    std::string want;  // empty: admitted
  };
  const WebPolicy open = Policy({}, {});
  const WebPolicy deny = Policy({}, {"pastebin.com", "github.com/*/secrets"});
  // docs.example.org is listed in both lists, so the cases below can show that an allowed host
  // stays reachable.
  const WebPolicy allow = Policy({"docs.example.org", "github.com/acme"}, {"docs.example.org"});
  const std::vector<Case> cases = {
      {open, "https://anything.example/", ""},
      {open, "HTTP://anything.example/", ""},
      {open, "ftp://files.example/x",
       "ftp://files.example/x is not a web address (only http and https)"},
      {open, "file:///etc/passwd", "file:///etc/passwd is not a web address (only http and https)"},
      {open, "/relative/path", "/relative/path is not a web address (only http and https)"},
      {open, "https:///x", "https:///x names no host"},
      {deny, "https://pastebin.com/raw/1", "pastebin.com is on the blocked list (pastebin.com)"},
      {deny, "https://www.pastebin.com:443/raw/1",
       "www.pastebin.com:443 is on the blocked list (pastebin.com)"},
      {deny, "https://pastebin.com./raw/1", "pastebin.com. is on the blocked list (pastebin.com)"},
      {deny, "https://github.com/acme/secrets/x",
       "github.com is on the blocked list (github.com/*/secrets)"},
      {deny, "https://github.com/acme/issues", ""},
      {deny, "https://notpastebin.com/", ""},
      // A path a server may resolve to a blocked one is blocked.
      {deny, "https://github.com/acme/./secrets/x",
       "github.com is on the blocked list (github.com/*/secrets)"},
      {deny, "https://github.com/x/../acme/secrets",
       "github.com is on the blocked list (github.com/*/secrets)"},
      {deny, "https://github.com/acme%2Fsecrets",
       "github.com is on the blocked list (github.com/*/secrets)"},
      {deny, "https://github.com/acme/Secrets",
       "github.com is on the blocked list (github.com/*/secrets)"},
      {deny, "https://github.com/%2e%2e/acme/secrets",
       "github.com is on the blocked list (github.com/*/secrets)"},
      // With an allow list, the deny list is never consulted.
      {allow, "https://docs.example.org/guide", ""},
      {allow, "https://github.com/acme/repo", ""},
      {allow, "https://github.com/other/repo", "github.com is outside the allowed sites"},
      {allow, "https://github.com/acme/../other", "github.com is outside the allowed sites"},
      {allow, "https://github.com/ACME/repo", "github.com is outside the allowed sites"},
      {allow, "https://evil.example:8443/", "evil.example:8443 is outside the allowed sites"},
  };
  for (const Case& c : cases) {
    // A Status with a value means admitted; otherwise the error message is compared verbatim.
    base::Status got = c.policy.Allows(U(c.url));
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(WebPolicyTest, AllowsType) {
  struct Case {
    List types;
    std::string content_type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{}, "application/octet-stream", ""},
      {{"text/*"}, "text/html; charset=utf-8", ""},
      {{"text/*"}, "TEXT/Plain", ""},
      {{"application/json"}, "application/json", ""},
      {{"application/json"}, "application/json; charset=\"utf-8\"", ""},
      {{"application/json"},
       "application/ld+json",
       "content type application/ld+json is not among the allowed types"},
      {{"application/json"}, "text/json", "content type text/json is not among the allowed types"},
      {{"text/*"}, "", "the response declares no usable content type (\"\")"},
      {{"text/*"}, "text", "the response declares no usable content type (\"text\")"},
      {{"text/*"},
       "text/html; charset",
       "the response declares no usable content type (\"text/html; charset\")"},
  };
  for (const Case& c : cases) {
    base::Status got = Policy({}, {}, c.types).AllowsType(c.content_type);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.content_type << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.content_type;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Label starts with a fixed prefix. A deny list is appended after a second phrase, but when an
// allow list exists only the allowed sites are listed and the deny list is left out. Entries are
// trimmed but keep their case and are joined with ", ".
TEST(WebPolicyTest, Label) {
  EXPECT_EQ(Policy({}, {}).Label(), "интернет");
  EXPECT_EQ(Policy({}, {"Pastebin.com", "x.org/a"}).Label(),
            "интернет, кроме: Pastebin.com, x.org/a");
  EXPECT_EQ(Policy({"a.com", " b.com "}, {"c.com"}).Label(), "интернет: a.com, b.com");
}

}  // namespace
}  // namespace egress

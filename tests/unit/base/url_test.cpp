#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UrlTest, Accessors) {
  struct Case {
    std::string in, scheme, host, hostname, port, path, userinfo;
  };
  const std::vector<Case> cases = {
      {"wss://middleware.example.com/nats", "wss", "middleware.example.com",
       "middleware.example.com", "", "/nats", ""},
      {"WSS://Host:4222/", "wss", "Host:4222", "Host", "4222", "/", ""},
      {"nats://127.0.0.1:4222", "nats", "127.0.0.1:4222", "127.0.0.1", "4222", "", ""},
      {"http://[::1]:8080/a%20b", "http", "[::1]:8080", "::1", "8080", "/a b", ""},
      {"https://bot:s3cr%40t@git.example.com/api", "https", "git.example.com", "git.example.com",
       "", "/api", "bot:s3cr@t"},
      {"relative/path", "", "", "", "", "relative/path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::Parse(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Scheme(), c.scheme);
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path(), c.path);
    EXPECT_EQ(u->UserInfo(), c.userinfo);
    EXPECT_EQ(u->String(), c.in);
  }
}

TEST(UrlTest, RejectsMalformed) {
  for (const char* bad :
       {"http://host:port/", "http://a b/", "wss://x/%zz", "http://[::1/", "::"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Url::Parse(bad));
  }
}

TEST(UrlTest, QueryAndRewrites) {
  auto u = Url::Parse("wss://h.example/nats?x=1#frag").value();
  EXPECT_EQ(u.Query().value(), "x=1");
  EXPECT_EQ(u.WithPath("").String(), "wss://h.example?x=1#frag");
  EXPECT_EQ(u.WithPort("443").String(), "wss://h.example:443/nats?x=1#frag");
  EXPECT_FALSE(Url::Parse("wss://h/").value().Query());
}

TEST(UrlTest, RedactedHidesPasswordOnly) {
  EXPECT_EQ(Url::Parse("https://bot:tok@h/x").value().Redacted(), "https://bot:xxxxx@h/x");
  EXPECT_EQ(Url::Parse("https://h/x").value().Redacted(), "https://h/x");
  const std::string out = Url::Parse("https://user:p%40ss@h/").value().Redacted();
  EXPECT_EQ(out.find("p%40ss"), std::string::npos);
}

}  // namespace
}  // namespace base

/*
 * Checks the admin HTTP layer through tables of cases. RequestTest covers path decoding, the id
 * query value, Host and absolute-form targets. ResponseTest covers the JSON body. RouterTest
 * covers exact, prefix and catch-all matching.
 */
#include "admin/http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/router.h"

namespace admin {
namespace {

// Builds a GET with only method, target and headers set, which is all these tests need.
Request Get(std::string target, Headers headers = {}) {
  return Request{.method = "GET", .target = std::move(target), .headers = std::move(headers)};
}

TEST(RequestTest, PathQueryAndHost) {
  struct Case {
    std::string target;
    Headers headers;
    std::string path;
    std::optional<std::string> id;
    std::string host;
  };
  // %2F decodes to a slash in the path and '+' to a space in query values. A bare key gives an
  // empty value, and "idx" is not taken for "id". An undecodable escape like %zz is kept as
  // written. The scheme matches in any case.
  const Case cases[] = {
      {"/api/instances/log?id=01HZ", {{"Host", "127.0.0.1:8765"}}, "/api/instances/log", "01HZ",
       "127.0.0.1:8765"},
      {"/a%2Fb?x=1&id=a+b%21", {{"host", "localhost"}}, "/a/b", "a b!", "localhost"},
      {"/?id", {}, "/", "", ""},
      {"/?idx=1&id=%zz", {}, "/", "%zz", ""},
      {"/x", {}, "/x", std::nullopt, ""},
      // An absolute-form target names the host itself, whatever Host says.
      {"http://evil.example:80/api/state?id=2", {{"Host", "127.0.0.1"}}, "/api/state", "2",
       "evil.example:80"},
      {"HTTP://127.0.0.1:8765/", {{"Host", "evil.example"}}, "/", std::nullopt, "127.0.0.1:8765"},
  };
  for (const Case& c : cases) {
    const Request r = Get(c.target, c.headers);
    EXPECT_EQ(r.Path(), c.path) << c.target;
    EXPECT_EQ(r.Query("id"), c.id) << c.target;
    EXPECT_EQ(r.Host(), c.host) << c.target;
  }
}

TEST(RequestTest, HeadersAndCookies) {
  // Header names match without regard to case. With two Cookie headers, the first vorn_admin wins.
  // A cookie name must match whole, so "vorn" finds nothing.
  const Request r = Get("/", {{"X-Vorn-Token", "abc"},
                              {"Cookie", "other=1; vorn_admin=first"},
                              {"cookie", "vorn_admin=second"},
                              {"X-Empty", ""}});
  EXPECT_EQ(r.Header("x-vorn-token"), "abc");
  EXPECT_TRUE(r.HasHeader("X-EMPTY"));
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_FALSE(r.HasHeader("X-Missing"));
  EXPECT_EQ(r.Cookie("vorn_admin"), "first");
  EXPECT_EQ(r.Cookie("other"), "1");
  EXPECT_EQ(r.Cookie("vorn"), std::nullopt);
}

TEST(ResponseTest, JSONEscapesMarkupAndEndsWithLineFeed) {
  const Response r = writeJSON(201, nlohmann::json({{"b", "<x>&"}, {"a", 1}}));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{\"a\":1,\"b\":\"\\u003cx\\u003e\\u0026\"}\n");
  EXPECT_EQ(plainText(403, "forbidden host").body, "forbidden host\n");
}

TEST(RouterTest, ExactPrefixAndCatchAll) {
  Router router;
  auto named = [](std::string name) {
    return [name](const Request&) { return plainText(200, name); };
  };
  router.Add("/", Access::kGuarded, named("root"));
  router.Add("/fonts/", Access::kOpen, named("fonts"));
  router.Add("/api/state", Access::kToken, named("state"));
  // A second Add for the same path does not replace the first, so Find still returns the token
  // route.
  router.Add("/api/state", Access::kOpen, named("second"));
  // A pattern ending in a slash matches by prefix and the others only exactly; anything unmatched
  // falls to "/". For example, /fonts lacks the slash, so it reaches root.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "root\n"},          {"/favicon.ico", "root\n"}, {"/fonts/a.woff2", "fonts\n"},
      {"/fonts", "root\n"},     {"/api/state", "state\n"},  {"/api/state/x", "root\n"},
      {"/api/statex", "root\n"}};
  for (const auto& [path, body] : cases) {
    const Route* route = router.Find(path);
    ASSERT_NE(route, nullptr) << path;
    EXPECT_EQ(route->handler(Get(path)).body, body) << path;
  }
  EXPECT_EQ(router.Find("/api/state")->access, Access::kToken);
  Router bare;
  bare.Add("/api/state", Access::kToken, named("state"));
  // Without a "/" route, an unmatched path gives null.
  EXPECT_EQ(bare.Find("/other"), nullptr);
}

}  // namespace
}  // namespace admin

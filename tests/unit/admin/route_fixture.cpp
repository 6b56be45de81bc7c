/*
 * Builds an admin server over a temporary configuration file and, when asked, the plugin manager
 * of a host fixture, then registers only the plugin routes in a private router. Requests never go
 * over a socket: each call finds the route for the target's path, calls its handler and parses the
 * JSON reply into an Answer. The file is written before the server is made. Later WriteConfig
 * calls replace it whole, keeping the same two base lines.
 */
#include "route_fixture.h"

#include <gtest/gtest.h>

#include "admin/plugin_routes.h"
#include "base/files.h"
#include "base/json.h"
#include "config/save.h"

namespace admin_test {

RouteFixture::RouteFixture(bool with_host, std::shared_ptr<const catalog::Client> catalog)
    : cfg_path_(dir_.File("connector.yaml")) {
  // The configuration file exists, holding only the base lines, before the server is constructed
  // over its path.
  WriteConfig("");
  server_ = std::make_unique<admin::Server>(admin::Server::Options{
      .cfg_path = cfg_path_,
      .version = "v0.7.4",
      .pair = {},
      .token = std::string(32, 'k'),
      .plugins = with_host ? &host_.manager() : nullptr,
      .catalog = std::move(catalog),
  });
  // Only plugin routes are registered, so a target outside them finds no route, and the EXPECT_NE
  // in Get or PostText reports it.
  admin::pluginRoutes(router_, *server_);
}

void RouteFixture::WriteConfig(const std::string& extra) {
  // Every write starts with the middleware URL and the host fixture's state directory, so extra
  // must add other top-level keys after them.
  dir_.Write("connector.yaml", "middleware_url: nats://127.0.0.1:4222\nstate_dir: " +
                                   host_.state_dir() + "\n" + extra);
}

std::string RouteFixture::Fingerprint() const { return config::Fingerprint(cfg_path_).value(); }

std::string RouteFixture::ConfigText() const { return base::ReadFile(cfg_path_).value(); }

// Every POST route is expected to require the token and to answer JSON. A missing route gives a
// default Answer, with status 0 and a null body.
Answer RouteFixture::PostText(const std::string& target, const std::string& body) const {
  const admin::Request request{.method = "POST", .target = target, .body = body};
  const admin::Route* route = router_.Find(request.Path());
  EXPECT_NE(route, nullptr) << target;
  if (route == nullptr) return {};
  EXPECT_EQ(route->access, admin::Access::kToken) << target;
  const admin::Response response = route->handler(request);
  EXPECT_EQ(response.content_type, "application/json") << target;
  auto parsed = base::ParseJSON(response.body);
  EXPECT_TRUE(parsed.has_value()) << response.body;
  // A body that does not parse is recorded as a failure and returned as null.
  return Answer{response.status, parsed.value_or(nlohmann::json())};
}

Answer RouteFixture::Post(const std::string& target, const nlohmann::json& body) const {
  return PostText(target, body.dump());
}

// Unlike PostText, GET checks neither access nor content type, and a body that fails to parse
// quietly becomes null.
Answer RouteFixture::Get(const std::string& target) const {
  const admin::Request request{.method = "GET", .target = target};
  const admin::Route* route = router_.Find(request.Path());
  EXPECT_NE(route, nullptr) << target;
  if (route == nullptr) return {};
  const admin::Response response = route->handler(request);
  return Answer{response.status, base::ParseJSON(response.body).value_or(nlohmann::json())};
}

}  // namespace admin_test

#include <gtest/gtest.h>

#include "route_fixture.h"
#include "unit/catalog/publisher.h"

namespace admin_test {
namespace {

using nlohmann::json;

TEST(PluginRoutesTest, WithoutAPluginHostNothingIsDone) {
  const RouteFixture f(false);
  EXPECT_EQ(f.Get("/api/plugins").body, json({{"enabled", false}}));
  EXPECT_EQ(f.Get("/api/catalog").body,
            json({{"available", false}, {"error", "no catalogue is configured for this connector"}}));
  // An empty id still gets a well-formed answer, an empty list of lines, rather than an error.
  EXPECT_EQ(f.Get("/api/instances/log?id=").body, json({{"lines", json::array()}}));
  // The file text is taken before the posts so the last check proves that none of the refused
  // requests wrote to it.
  const std::string before = f.ConfigText();
  for (const std::string target : {"/api/plugins/install", "/api/instances/save", "/api/instances/delete",
                                   "/api/instances/upgrade", "/api/instances/check"}) {
    // One body carrying name, version and plugin is sent to all five targets, so each route gets
    // the fields it might read.
    const Answer a = f.Post(target, {{"name", "hosted"}, {"version", "1.0.0"}, {"plugin", "hosted"}});
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.body, json({{"ok", false}, {"error", "bad request"}})) << target;
  }
  EXPECT_EQ(f.ConfigText(), before);
}

TEST(PluginRoutesTest, StateListsInstalledPluginsAndConnectionsWithoutSecrets) {
  RouteFixture f;
  // Each pair holds two texts. The expectations below find the first text of each pair on
  // installed[0], which is reported as 1.0.0. They find the second on installed[1], which alone
  // carries the "webhook: wake" descriptor passed here.
  f.host().Install("hosted", "1.1.0", "webhook: wake\n",
                   {{"{name: api, kinds: [bearer]}", "{name: api, kinds: [bearer, basic], header: X-Api}"},
                    {"config_schema:\n  type: object\n  properties:\n    greeting: {type: string, default: hello}\n"
                     "    delay_ms: {type: integer, minimum: 0}\n",
                     ""}});
  // The first entry has a webhook secret, enabled: false, a config map and a credential with a
  // username and two file paths. The second has webhook: true but no secret and no enabled or
  // config keys.
  f.WriteConfig(
      "webhooks: {listen: '0.0.0.0:8766'}\n"
      "plugins:\n"
      "  - {id: 01HZX3K4M5N6P7Q8, plugin: hosted, version: 1.1.0, slug: hooked, webhook: true,\n"
      "     webhook_secret: S3CRETS3CRETS3CR, enabled: false, config: {greeting: hi},\n"
      "     credentials: [{name: api, kind: basic, username: ann, token_file: /x/api.token,\n"
      "                    password_file: /x/api.token}]}\n"
      "  - {id: 01HZX3K4M5N6P7Q9, plugin: hosted, version: 1.0.0, webhook: true}\n");
  const json state = f.Get("/api/plugins").body;
  EXPECT_EQ(state["enabled"], true);
  // No catalogue client was given to the fixture, so the URL is reported as an empty string rather
  // than left out.
  EXPECT_EQ(state["catalog_url"], "");
  // The host key is reported as an empty string when the file names none.
  EXPECT_EQ(state["webhooks"], json({{"listen", "0.0.0.0:8766"}, {"host", ""}}));
  // Whether isolation is available depends on the machine running the test, so it is compared with
  // what the host fixture detects.
  EXPECT_EQ(state["isolation"]["available"], pluginhost_test::CanIsolate());
  EXPECT_TRUE(state["runtime"]["installed"].is_boolean());
  ASSERT_EQ(state["installed"].size(), 2u);
  const json& first = state["installed"][0];
  EXPECT_EQ(first["name"], "hosted");
  EXPECT_EQ(first["version"], "1.0.0");
  // Only a 12-character digest is listed.
  EXPECT_EQ(first["digest"].get<std::string>().size(), 12u);
  EXPECT_EQ(first["host_api"], 2);
  EXPECT_EQ(first["webhook"], "none");
  EXPECT_EQ(first["credentials"], json::parse(R"([{"name":"api","kinds":["bearer"]}])"));
  EXPECT_EQ(first["schema"]["properties"]["greeting"]["default"], "hello");
  const json& second = state["installed"][1];
  EXPECT_TRUE(second["schema"].is_null());
  EXPECT_EQ(second["webhook"], "wake");
  EXPECT_EQ(second["credentials"],
            json::parse(R"([{"name":"api","kinds":["bearer","basic"],"header":"X-Api"}])"));

  ASSERT_EQ(state["config"].size(), 2u);
  EXPECT_EQ(state["config"][0],
            json({{"id", "01HZX3K4M5N6P7Q8"}, {"plugin", "hosted"}, {"version", "1.1.0"}, {"alias", ""},
                  {"slug", "hooked"}, {"dev_project", ""}, {"enabled", false},
                  {"config", {{"greeting", "hi"}}}, {"credential_users", {{"api", "ann"}}},
                  {"webhook", true},
                  {"webhook_url", "http://0.0.0.0:8766/plugin/01HZX3K4M5N6P7Q8/S3CRETS3CRETS3CR"}}));
  // Webhooks on but no secret in the file: no webhook, no URL.
  EXPECT_EQ(state["config"][1]["webhook"], false);
  EXPECT_EQ(state["config"][1]["webhook_url"], "");
  // Keys absent from the file come back as null rather than as defaults.
  EXPECT_TRUE(state["config"][1]["enabled"].is_null());
  EXPECT_TRUE(state["config"][1]["config"].is_null());
  // The file paths of the credential appear nowhere in the serialised state.
  EXPECT_EQ(state.dump().find("/x/api.token"), std::string::npos);

  // Once webhooks.host is set, it takes the place of the listen address in the URL.
  f.WriteConfig(
      "webhooks: {listen: '0.0.0.0:8766', host: 'hooks.example:443'}\n"
      "plugins:\n"
      "  - {id: 01HZX3K4M5N6P7Q8, plugin: hosted, version: 1.1.0, webhook: true, webhook_secret: S3CRETS3CRETS3CR}\n");
  EXPECT_EQ(f.Get("/api/plugins").body["config"][0]["webhook_url"],
            "http://hooks.example:443/plugin/01HZX3K4M5N6P7Q8/S3CRETS3CRETS3CR");
}

TEST(PluginRoutesTest, CatalogueLiveCachedAndGone) {
  catalog_test::Publisher publisher;
  testing_support::TempDir kit, cache;
  // Signed by a publisher the store does not trust.
  const std::string bundle = "not a bundle the store accepts";
  // The bundle's byte count is written into the document, so the size the catalogue lists matches
  // what the kit holds.
  publisher.WriteKit(kit.path(),
                     catalog_test::Document("2026-12-01T00:00:00Z", {"1.0.0"},
                                            {{"1.0.0", static_cast<std::int64_t>(bundle.size())}}),
                     {{"x-1.0.0", bundle}});
  auto client = std::make_shared<const catalog::Client>("file://" + kit.path(), publisher.Keys(),
                                                        cache.File("catalog"));
  const RouteFixture f(true, client);
  json live = f.Get("/api/catalog").body;
  EXPECT_EQ(live["available"], true);
  EXPECT_EQ(live["live"], true);
  EXPECT_EQ(live["index"]["plugins"][0]["name"], "x");
  // The catalogue URL shown in the state is the one the client was built with.
  EXPECT_EQ(f.Get("/api/plugins").body["catalog_url"], "file://" + kit.path());

  // Installing: only what the catalogue names exactly, only signed by a
  // publisher the store trusts.
  struct Case {
    json body;
    int status;
  };
  // Case by case: "v1.0.0" is not the listed "1.0.0" and "X" differs in case from "x", so both
  // answer 404. A numeric version is malformed and answers 400. The exact name and version are
  // found, but the bundle is refused, which also answers 400.
  const Case cases[] = {
      {{{"name", "x"}, {"version", "v1.0.0"}}, 404},
      {{{"name", "X"}, {"version", "1.0.0"}}, 404},
      {{{"name", "x"}, {"version", 1}}, 400},
      {{{"name", "x"}, {"version", "1.0.0"}}, 400},
  };
  for (const Case& c : cases) {
    const Answer a = f.Post("/api/plugins/install", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    EXPECT_EQ(a.body["ok"], false);
  }
  // The 404 names the exact pair that was asked for.
  EXPECT_EQ(f.Post("/api/plugins/install", {{"name", "x"}, {"version", "v1.0.0"}}).body["error"],
            "x v1.0.0 is not in the catalogue");

  // With the kit's index gone, the live read fails and the answer falls back to the cached copy,
  // marked as not live.
  std::filesystem::remove(kit.path() + "/catalog.json");
  const json cached = f.Get("/api/catalog").body;
  EXPECT_EQ(cached["available"], true);
  EXPECT_EQ(cached["live"], false);
  EXPECT_EQ(cached["index"], live["index"]);
  EXPECT_TRUE(cached["error"].get<std::string>().starts_with("showing the last catalogue read: "))
      << cached;
  // While only the cached copy is at hand, an install answers 502 instead of proceeding.
  EXPECT_EQ(f.Post("/api/plugins/install", {{"name", "x"}, {"version", "1.0.0"}}).status, 502);

  // Once the cache is removed as well, nothing is left to show, so the catalogue is unavailable
  // and carries a non-empty error.
  std::filesystem::remove_all(cache.path());
  const json gone = f.Get("/api/catalog").body;
  EXPECT_EQ(gone["available"], false);
  EXPECT_FALSE(gone["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace admin_test

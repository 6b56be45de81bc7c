/*
 * Tests how routes are built from configuration. webhookRoutes makes one route per instance that
 * has a webhook and a non-empty secret, disabled ones included, and only when a listen address is
 * set. pluginWebhookRoutes sets deliver mode from the manifest of the exact version installed, and
 * webhookAddrs reduces routes to their distinct listen addresses.
 */
#include "pluginhost/webhook_routes.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace pluginhost {
namespace {

using pluginhost_test::HostFixture;

config::PluginInstance Hooked(const std::string& id, const std::string& plugin,
                              const std::string& version, const std::string& secret) {
  // The slug is "s" followed by the id's last two characters, so each instance gets a distinct
  // slug.
  return {.id = id, .plugin = plugin, .version = version, .slug = "s" + id.substr(14),
          .webhook = true, .webhook_secret = secret};
}

TEST(WebhookRoutesTest, OneRoutePerInstanceWithAWebhookAndASecret) {
  config::Config cfg;
  cfg.webhooks.listen = "127.0.0.1:8090";
  config::PluginInstance off = Hooked("01HZX3K4M5N6P7Q3", "hosted", "1.0.0", "c");
  off.enabled = false;
  config::PluginInstance unhooked = Hooked("01HZX3K4M5N6P7Q4", "hosted", "1.0.0", "d");
  unhooked.webhook = false;
  cfg.plugins = {Hooked("01HZX3K4M5N6P7Q1", "hosted", "1.0.0", "a"),
                 Hooked("01HZX3K4M5N6P7Q2", "hosted", "1.0.0", ""), off, unhooked};
  const std::vector<webhookRoute> routes = webhookRoutes(cfg);
  // Q2 has an empty secret and Q4 has no webhook, so only Q1 and the disabled Q3 remain.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].path, "/plugin/01HZX3K4M5N6P7Q1");
  EXPECT_EQ(routes[0].secret, "a");
  EXPECT_EQ(routes[0].listen, "127.0.0.1:8090");
  EXPECT_EQ(routes[0].instance_id, "01HZX3K4M5N6P7Q1");
  EXPECT_FALSE(routes[0].deliver);
  EXPECT_EQ(routes[1].instance_id, "01HZX3K4M5N6P7Q3");  // disabled, still routed
  EXPECT_EQ(webhookAddrs(routes), (std::vector<std::string>{"127.0.0.1:8090"}));

  cfg.webhooks.listen = "";
  // With no listen address no route is made, even for instances that qualify.
  EXPECT_TRUE(webhookRoutes(cfg).empty());
  EXPECT_TRUE(webhookAddrs({}).empty());
  // Empty addresses are skipped and repeats dropped, keeping the order in which each address was
  // first seen.
  EXPECT_EQ(webhookAddrs({{.listen = "b:1"}, {.listen = ""}, {.listen = "a:1"}, {.listen = "b:1"}}),
            (std::vector<std::string>{"b:1", "a:1"}));
}

TEST(WebhookRoutesTest, DeliverModeComesFromTheInstalledManifest) {
  HostFixture host;
  host.Install("watcher", "1.0.0", "webhook: deliver\n");
  host.Install("watcher", "2.0.0", "webhook: wake\n");
  host.Install("watcher", "3.0.0", "");
  config::Config cfg;
  cfg.webhooks.listen = "127.0.0.1:8090";
  cfg.plugins = {Hooked("01HZX3K4M5N6P7Q1", "watcher", "1.0.0", "a"),
                 Hooked("01HZX3K4M5N6P7Q2", "watcher", "2.0.0", "b"),
                 Hooked("01HZX3K4M5N6P7Q3", "watcher", "3.0.0", "c"),
                 Hooked("01HZX3K4M5N6P7Q4", "watcher", "9.9.9", "d"),
                 Hooked("01HZX3K4M5N6P7Q5", "hosted", "1.0.0", "e")};
  std::vector<bool> modes;
  for (const webhookRoute& r : pluginWebhookRoutes(cfg, &host.manager())) modes.push_back(r.deliver);
  // Only the manifest that says deliver turns it on. Wake mode, an empty manifest, a version that
  // is not installed and a plugin that is not installed all leave it off, as does having no
  // manager at all.
  EXPECT_EQ(modes, (std::vector<bool>{true, false, false, false, false}));
  modes.clear();
  for (const webhookRoute& r : pluginWebhookRoutes(cfg, nullptr)) modes.push_back(r.deliver);
  EXPECT_EQ(modes, std::vector<bool>(5, false));
}

}  // namespace
}  // namespace pluginhost

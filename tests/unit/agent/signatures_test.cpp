/*
 * Checks the change-detection strings built from a config. providersSig and pluginsSig must change
 * when a field a report carries changes, and stay equal otherwise. Each test builds a base
 * signature from Sample, then applies one mutation per case to a copy and compares.
 * ignoredSectionNotices words a notice for each unused config section.
 */
#include "agent/signatures.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// One GitHub provider with a resolved token, and one webhook-enabled plugin instance that has a
// secret.
config::Config Sample() {
  config::Config cfg;
  cfg.providers.push_back({.kind = "github",
                           .base_url = "https://github.com",
                           .repos = {"acme/api", "acme/web"},
                           .token_env = "GH",
                           .token = "t1"});
  config::PluginInstance in;
  in.id = "01ARZ3NDEKTSV4RR";
  in.plugin = "jira";
  in.version = "1.2.0";
  in.slug = "jira";
  in.webhook = true;
  in.webhook_secret = "s3cret-value";
  cfg.plugins.push_back(in);
  return cfg;
}

TEST(SignaturesTest, ProvidersSigFollowsWhatAReportCarries) {
  const config::Config cfg = Sample();
  using std::string_literals::operator""s;
  // Fields are NUL-separated, repos are joined by commas, and each provider ends with a newline;
  // the resolved token is included but token_env is not.
  EXPECT_EQ(providersSig(cfg), "github\0https://github.com\0acme/api,acme/web\0t1\n"s);
  struct Case {
    std::string name;
    void (*change)(config::Config&);
    bool changes;
  };
  const std::vector<Case> cases = {
      {"repos", [](config::Config& c) { c.providers[0].repos.pop_back(); }, true},
      {"resolved token", [](config::Config& c) { c.providers[0].token = "t2"; }, true},
      {"token source only", [](config::Config& c) { c.providers[0].token_env = "OTHER"; }, false},
      {"middleware", [](config::Config& c) { c.middleware_url = "nats://x"; }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config changed = cfg;
    tc.change(changed);
    EXPECT_EQ(providersSig(changed) != providersSig(cfg), tc.changes);
  }
}

TEST(SignaturesTest, PluginsSigSeesARotatedSecretWithoutHoldingIt) {
  const config::Config cfg = Sample();
  const std::string sig = pluginsSig(cfg);
  // The plugin signature starts with the webhook listen address, then has one pipe-separated line
  // per instance.
  EXPECT_TRUE(sig.starts_with("listen=|\n01ARZ3NDEKTSV4RR|jira|1.2.0|jira||true||")) << sig;
  EXPECT_NE(sig.find("|hook=true|secret="), std::string::npos);
  // The secret text never appears, yet rotating it changes the signature, so it enters after
  // "secret=" only in some derived form.
  EXPECT_EQ(sig.find("s3cret-value"), std::string::npos);
  struct Case {
    std::string name;
    void (*change)(config::Config&);
    bool changes;
  };
  // Listen address, webhook flag, settings and secret all change the signature; an alias change
  // alone does not.
  const std::vector<Case> cases = {
      {"rotated secret", [](config::Config& c) { c.plugins[0].webhook_secret = "other"; }, true},
      {"webhook off", [](config::Config& c) { c.plugins[0].webhook = false; }, true},
      {"listen", [](config::Config& c) { c.webhooks.listen = "127.0.0.1:9000"; }, true},
      {"setting", [](config::Config& c) { c.plugins[0].config["site"] = "acme"; }, true},
      {"alias only", [](config::Config& c) { c.plugins[0].alias = "My Jira"; }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config changed = cfg;
    tc.change(changed);
    EXPECT_EQ(pluginsSig(changed) != sig, tc.changes);
  }
}

TEST(SignaturesTest, IgnoredSectionNotices) {
  // A retired known section and an unknown section get different notices, in input order, and an
  // empty input gives no notices.
  const auto notices = ignoredSectionNotices({"jira", "foo"});
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].starts_with("config: section \"jira\" is no longer used — встроенная"))
      << notices[0];
  EXPECT_EQ(notices[1],
            "config: ignoring section \"foo\" — this agent version does not support it; upgrade it");
  EXPECT_TRUE(ignoredSectionNotices({}).empty());
}

}  // namespace
}  // namespace agent

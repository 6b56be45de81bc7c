/*
 * Tests Config::Validate as a table of small edits to one valid configuration, each expecting
 * either success or one exact message. Several cases fix the order in which sections are checked,
 * such as the URL before state_dir and providers before plugins, by breaking two things at once
 * and expecting only the earlier message. Further tests check that validation passes when secret
 * references point at nothing, the derived enable and webhook switches of PluginInstance and
 * Webhooks, and the one section reported by RetiredSections.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "test_util.h"

namespace config {
namespace {

// Builds the baseline that every case edits. It must pass Validate unchanged, which the "valid"
// case checks. A field added here has to stay valid, or every other case would report the wrong
// message.
Config ValidConfig() {
  Config cfg;
  cfg.middleware_url = "wss://middleware.example/nats";
  cfg.state_dir = "/var/lib/connector";
  // The token is named by environment variable only, and token_file stays empty, so the "exactly
  // one of" rule holds. The "both token sources" and "no token source" cases each break that rule
  // from one side.
  cfg.providers.push_back({.kind = "github",
                           .base_url = "https://github.com",
                           .repos = {"acme/api"},
                           .token_env = "GH_TOKEN"});
  PluginInstance in = config_test::JiraInstance();
  // One credential named "api" gives the "duplicate credential" case a name to collide with. It
  // also gives the "credential without name" case an entry at index 0 to blank.
  in.credentials.push_back({.name = "api", .kind = "basic"});
  cfg.plugins.push_back(in);
  return cfg;
}

// want holds the full expected error text, and an empty want means Validate must succeed.
struct ValidateCase {
  std::string name;
  std::function<void(Config&)> change;
  std::string want;  // empty: valid
};

// Validate reports a single message, so each case changes as little as possible. The message then
// proves which rule fired and that no earlier rule did.
TEST(ValidateTest, MessagesInOrder) {
  const std::vector<ValidateCase> cases = {
      {"valid", [](Config&) {}, ""},
      {"no middleware url", [](Config& c) { c.middleware_url = ""; }, "middleware_url is required"},
      {"url without scheme", [](Config& c) { c.middleware_url = "middleware.example/nats"; },
       "middleware_url is not a valid URL: \"middleware.example/nats\""},
      {"url that does not parse", [](Config& c) { c.middleware_url = "wss://exa mple/nats"; },
       "middleware_url is not a valid URL: \"wss://exa mple/nats\""},
      {"https scheme", [](Config& c) { c.middleware_url = "https://middleware.example/nats"; },
       "middleware_url scheme must be ws/wss/nats, got \"https\""},
      {"capital WSS is lower-cased",
       [](Config& c) { c.middleware_url = "WSS://middleware.example/nats"; }, ""},
      {"nats scheme", [](Config& c) { c.middleware_url = "nats://127.0.0.1:4222"; }, ""},
      {"ws scheme", [](Config& c) { c.middleware_url = "ws://127.0.0.1:8080/nats"; }, ""},
      {"url check comes before state_dir",
       [](Config& c) {
         // Both fields are broken, and the scheme message is expected. This shows the URL is
         // checked first and only the first failure is reported.
         c.middleware_url = "http://x";
         c.state_dir = "";
       },
       "middleware_url scheme must be ws/wss/nats, got \"http\""},
      {"no state dir", [](Config& c) { c.state_dir = ""; }, "state_dir is required"},
      {"unknown kind", [](Config& c) { c.providers[0].kind = "GitHub"; },
       "provider[0]: unknown provider kind \"GitHub\""},
      {"empty kind", [](Config& c) { c.providers[0].kind = ""; },
       "provider[0]: unknown provider kind \"\""},
      {"no base url", [](Config& c) { c.providers[0].base_url = ""; },
       "provider[0]: base_url is required"},
      {"base url without host", [](Config& c) { c.providers[0].base_url = "https:///x"; },
       "provider[0]: base_url is not a valid URL: \"https:///x\""},
      {"base url without scheme", [](Config& c) { c.providers[0].base_url = "github.com"; },
       "provider[0]: base_url is not a valid URL: \"github.com\""},
      {"no repos", [](Config& c) { c.providers[0].repos.clear(); },
       "provider[0]: at least one repo is required in the allowlist"},
      {"both token sources", [](Config& c) { c.providers[0].token_file = "/t"; },
       "provider[0]: exactly one of token_env or token_file must be set"},
      {"no token source", [](Config& c) { c.providers[0].token_env = ""; },
       "provider[0]: exactly one of token_env or token_file must be set"},
      {"second provider is named by its index",
       [](Config& c) {
         // The copy of the valid first provider is the only one broken, which shows that messages
         // carry the index of the offending entry, here 1.
         c.providers.push_back(c.providers[0]);
         c.providers[1].kind = "svn";
       },
       "provider[1]: unknown provider kind \"svn\""},
      {"every provider kind is accepted",
       [](Config& c) {
         // Each kind is appended as a copy of the valid provider. The case passes only if Validate
         // accepts all five kinds alongside the baseline kind.
         for (const char* kind : {"ghe", "gitlab", "gitea", "bitbucket", "bitbucket-server"}) {
           c.providers.push_back(c.providers[0]);
           c.providers.back().kind = kind;
         }
       },
       ""},
      {"bad id", [](Config& c) { c.plugins[0].id = "01arz3ndektsv4rr"; },
       "plugins[0]: id \"01arz3ndektsv4rr\" must be 16 Crockford base32 symbols (the connector "
       "mints one if you omit it)"},
      {"id with the letter U", [](Config& c) { c.plugins[0].id = "01ARZ3NDEKTSV4RU"; },
       "plugins[0]: id \"01ARZ3NDEKTSV4RU\" must be 16 Crockford base32 symbols (the connector "
       "mints one if you omit it)"},
      {"id with a trailing newline", [](Config& c) { c.plugins[0].id = "01ARZ3NDEKTSV4RR\n"; },
       "plugins[0]: id \"01ARZ3NDEKTSV4RR\\n\" must be 16 Crockford base32 symbols (the "
       "connector mints one if you omit it)"},
      {"no plugin", [](Config& c) { c.plugins[0].plugin = ""; }, "plugins[0]: plugin is required"},
      {"no version", [](Config& c) { c.plugins[0].version = ""; },
       "plugins[0]: version is required: an instance is pinned to one version on purpose"},
      {"slug with capitals", [](Config& c) { c.plugins[0].slug = "Jira"; },
       "plugins[0]: slug \"Jira\" must start with a letter and use only lowercase letters, "
       "digits and underscores — it becomes part of every tool name the model sees"},
      {"slug of 25 characters", [](Config& c) { c.plugins[0].slug = std::string(25, 'a'); },
       "plugins[0]: slug \"aaaaaaaaaaaaaaaaaaaaaaaaa\" must start with a letter and use only "
       "lowercase letters, digits and underscores — it becomes part of every tool name the "
       "model sees"},
      {"slug of 24 characters", [](Config& c) { c.plugins[0].slug = std::string(24, 'a'); }, ""},
      {"project with a slash", [](Config& c) { c.plugins[0].dev_project = "acme/web"; },
       "plugins[0]: dev_project \"acme/web\" must be the project's name inside your "
       "organisation, without the organisation and without a slash"},
      {"credential without name", [](Config& c) { c.plugins[0].credentials[0].name = ""; },
       "plugins[0]: a credential needs a name"},
      {"duplicate credential",
       [](Config& c) { c.plugins[0].credentials.push_back({.name = "api"}); },
       "plugins[0]: duplicate credential \"api\""},
      {"providers are checked before plugins",
       [](Config& c) {
         // A plugin and a provider are both broken, and the provider message wins, which fixes
         // providers ahead of plugins in the check order.
         c.plugins[0].plugin = "";
         c.providers[0].repos.clear();
       },
       "provider[0]: at least one repo is required in the allowlist"},
  };
  // SCOPED_TRACE tags failures with the case name. Each case starts from a fresh ValidConfig, so
  // edits never leak between cases.
  for (const ValidateCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = ValidConfig();
    tc.change(cfg);
    auto result = cfg.Validate();
    if (tc.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // ASSERT returns from the whole test, so a case that unexpectedly passes ends the loop
      // before error() is read.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), tc.want);
    }
  }
}

// Validation succeeds although the token variable and the credential's token file point at values
// this test never creates, so Validate must not require either to resolve.
TEST(ValidateTest, DoesNotTouchSecrets) {
  Config cfg = ValidConfig();
  cfg.providers[0].token_env = "CONFIG_TEST_SURELY_UNSET_VARIABLE";
  cfg.plugins[0].credentials[0].token_file = "/nonexistent/token";
  EXPECT_TRUE(cfg.Validate().has_value());
}

// IsEnabled is true when enabled is unset or true, and false only once it is set to false.
// WebhookEnabled needs both webhook set and a secret present, and WebhookPath is "/plugin/"
// followed by the id.
TEST(DerivedTest, Switches) {
  PluginInstance in;
  in.id = "01ARZ3NDEKTSV4RR";
  EXPECT_TRUE(in.IsEnabled());
  in.enabled = true;
  EXPECT_TRUE(in.IsEnabled());
  in.enabled = false;
  EXPECT_FALSE(in.IsEnabled());

  EXPECT_FALSE(in.WebhookEnabled());
  in.webhook = true;
  EXPECT_FALSE(in.WebhookEnabled()) << "a webhook without a secret stays off";
  in.webhook_secret = "s3cret";
  EXPECT_TRUE(in.WebhookEnabled());
  in.webhook = false;
  EXPECT_FALSE(in.WebhookEnabled());
  EXPECT_EQ(in.WebhookPath(), "/plugin/01ARZ3NDEKTSV4RR");

  Webhooks w;
  EXPECT_FALSE(w.Enabled());
  w.listen = "127.0.0.1:9000";
  EXPECT_TRUE(w.Enabled());
  EXPECT_EQ(w.Address(), "127.0.0.1:9000");
  w.host = "hooks.example:443";
  EXPECT_EQ(w.Address(), "hooks.example:443");
}

// The notice is compared byte for byte, so any change to its wording must be made here as well.
TEST(RetiredSectionsTest, JiraIsRetiredWithItsNotice) {
  auto retired = RetiredSections();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].key, "jira");
  EXPECT_EQ(retired[0].notice,
            "встроенная интеграция с Jira заменена интеграцией из каталога: поставьте её в "
            "разделе «Каталог» и перенесите настройки. Раздел jira в файле сохранён, но не "
            "используется.");
}

}  // namespace
}  // namespace config

/*
 * Tests secret resolution: resolveSecret takes a value from a named environment variable or from a
 * file and trims surrounding whitespace, and its errors name the source with the caller's label.
 * PluginInstance::ResolveSecrets applies it to each credential's token and password. Load runs it
 * after parsing and prefixes errors with the provider or instance index.
 */
#include "config/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "test_util.h"

namespace config {
namespace {

class SecretsTest : public config_test::TempDirTest {};

TEST_F(SecretsTest, ResolveSecret) {
  SetEnv("CONFIG_TEST_SET", "  tok-123\n");
  SetEnv("CONFIG_TEST_BLANK", " \t ");
  SetEnv("CONFIG_TEST_UNSET", std::nullopt);
  const std::string good = Write("good", "\n  file-secret \n");
  const std::string empty = Write("empty", " \n\t");
  const std::string missing = Path("missing");

  struct Case {
    std::string name, label, env, file;
    std::string want_value;  // when want_error is empty
    std::string want_error;
  };
  // A named variable takes precedence, and the file is not read even when the variable is blank or
  // unset. The label is joined to _env or _file in messages, as in "api password_env". With
  // neither source set, the result is an empty string, not an error.
  const std::vector<Case> cases = {
      {"env wins, trimmed", "token", "CONFIG_TEST_SET", missing, "tok-123", ""},
      {"env of blanks", "token", "CONFIG_TEST_BLANK", good, "",
       "token_env CONFIG_TEST_BLANK is empty or unset"},
      {"env unset, file not consulted", "api password", "CONFIG_TEST_UNSET", good, "",
       "api password_env CONFIG_TEST_UNSET is empty or unset"},
      {"file, trimmed", "token", "", good, "file-secret", ""},
      {"file of blanks", "api password", "", empty, "", "api password_file " + empty + " is empty"},
      {"missing file", "api token", "", missing, "",
       "read api token_file: open " + missing + ": no such file or directory"},
      {"a directory", "token", "", dir_, "", "read token_file: read " + dir_ + ": is a directory"},
      {"neither", "token", "", "", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = resolveSecret(tc.label, tc.env, tc.file);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, tc.want_value);
    } else {
      // The value is printed only when the assertion fails, which is when got holds one.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), tc.want_error);
    }
  }
}

TEST_F(SecretsTest, InstanceCredentialsResolveInOrder) {
  SetEnv("CONFIG_TEST_TOKEN", "t0k");
  PluginInstance in;
  in.credentials = {
      {.name = "api", .token_env = "CONFIG_TEST_TOKEN", .password_file = Write("pw", "pa55\n")},
      {.name = "bare"},
  };
  // Each credential resolves a token and a password: "api" takes t0k from the environment and the
  // trimmed "pa55" from its file.
  ASSERT_TRUE(in.ResolveSecrets().has_value());
  EXPECT_EQ(in.credentials[0].token, "t0k");
  EXPECT_EQ(in.credentials[0].password, "pa55");
  // A credential with no sources ends with an empty token and password, not an error.
  EXPECT_EQ(in.credentials[1].token, "");
  EXPECT_EQ(in.credentials[1].password, "");
}

TEST_F(SecretsTest, CredentialKeepsNothingWhenItsPasswordFails) {
  SetEnv("CONFIG_TEST_TOKEN", "t0k");
  SetEnv("CONFIG_TEST_NOPASS", std::nullopt);
  PluginInstance in;
  in.credentials = {
      {.name = "api", .token_env = "CONFIG_TEST_TOKEN", .password_env = "CONFIG_TEST_NOPASS"}};
  auto result = in.ResolveSecrets();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "api password_env CONFIG_TEST_NOPASS is empty or unset");
  // The token had resolved, yet the password failure leaves it empty, so the credential keeps
  // nothing.
  EXPECT_EQ(in.credentials[0].token, "");
}

// Load resolves secrets last and names the failing provider or instance.
TEST_F(SecretsTest, LoadNamesWhereASecretFailed) {
  SetEnv("CONFIG_TEST_BLANK", "   ");
  SetEnv("CONFIG_TEST_TOKEN", "  ghp_value  ");
  const std::string empty_pw = Write("pw", "\n");
  const std::string head =
      "middleware_url: wss://m.example/nats\n"
      "state_dir: /tmp/state\n";
  const std::string provider_ok =
      "    - kind: github\n"
      "      base_url: https://github.com\n"
      "      repos: [acme/api]\n"
      "      token_env: CONFIG_TEST_TOKEN\n";
  struct Case {
    std::string name, yaml, want;
  };
  // Two good providers come first, so the failing one is reported as provider[2], counting from
  // zero.
  const std::vector<Case> cases = {
      {"blank provider token",
       head + "providers:\n" + provider_ok + provider_ok +
           "    - kind: gitlab\n"
           "      base_url: https://gitlab.com\n"
           "      repos: [a/b]\n"
           "      token_env: CONFIG_TEST_BLANK\n",
       "provider[2]: token_env CONFIG_TEST_BLANK is empty or unset"},
      {"empty password file",
       head +
           "providers: []\n"
           "plugins:\n"
           "    - plugin: jira\n"
           "      version: 1.0.0\n"
           "      credentials:\n"
           "          - name: api\n"
           "            password_file: " +
           empty_pw + "\n",
       "plugins[0]: api password_file " + empty_pw + " is empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = Load(Write("c.yaml", tc.yaml));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), tc.want);
  }

  auto cfg = Load(Write("ok.yaml", head + "providers:\n" + provider_ok));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // The spaces around the variable's value are trimmed from the token.
  EXPECT_EQ(cfg->providers[0].token, "ghp_value");
}

}  // namespace
}  // namespace config

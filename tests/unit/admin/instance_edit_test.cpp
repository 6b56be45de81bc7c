/*
 * Tests the helpers that keep an instance's secrets and build its configuration records. They
 * cover secret file names and writes, the credential kind a stored secret gets, and the record for
 * each kind. They also cover replacing credentials by name, slug derivation and the redacted JSON
 * view. The helpers are called directly, with a temporary directory used only for files.
 */
#include "admin/instance_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/temp_dir.h"

namespace admin {
namespace {

using nlohmann::json;

// Keeps only the permission bits, so a file's mode can be compared with 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstanceEditTest, SecretFilesArePrivateAndReplaced) {
  // The name joins plugin, instance id and credential name with dashes and adds ".token".
  EXPECT_EQ(SecretFileName("jira", "01HUU4S4Z5E1W3W1", "api"), "jira-01HUU4S4Z5E1W3W1-api.token");
  const testing_support::TempDir tmp;
  const std::string state = tmp.File("deep/state");  // parents made too
  ::umask(022);
  auto first = WriteSecretFile(state, "a.token", "s3cret");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, state + "/secrets/a.token");
  EXPECT_EQ(Mode(state + "/secrets"), 0700u);
  EXPECT_EQ(Mode(*first), 0600u);
  EXPECT_EQ(base::ReadFile(*first).value(), "s3cret");
  // A second write to the same name replaces the content at the same path.
  ASSERT_TRUE(WriteSecretFile(state, "a.token", "new").has_value());
  EXPECT_EQ(base::ReadFile(*first).value(), "new");

  auto unset = WriteSecretFile("", "a.token", "x");  // never /secrets
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(), "no state_dir is set, so there is nowhere to keep secrets");

  tmp.Write("file", "");  // a state directory that cannot be made
  auto refused = WriteSecretFile(tmp.File("file"), "a.token", "x");
  ASSERT_FALSE(refused.has_value());
  // The error names the mkdir of the secrets directory, with the system's reason that a regular
  // file is in the way.
  EXPECT_EQ(refused.error().message(), "mkdir " + tmp.File("file") + "/secrets: not a directory");
}

TEST(InstanceEditTest, KindOfAStoredSecret) {
  const bundle::CredSpec none{.name = "api", .kinds = {}, .header = "X-Key"};
  const bundle::CredSpec header{.name = "api", .kinds = {"header"}, .header = "X-Key"};
  const bundle::CredSpec either{.name = "api", .kinds = {"bearer", "basic"}, .header = ""};
  const bundle::CredSpec basic_first{.name = "api", .kinds = {"basic", "bearer"}, .header = ""};
  struct Case {
    const bundle::CredSpec* spec;
    std::string user, kind;
  };
  // In these rows, no spec or no kinds gives bearer, and a lone header kind gives header with or
  // without a user. Otherwise a user name picks basic when it is listed, and no user name picks
  // the first listed kind. So [bearer, basic] gives bearer or basic, and [basic, bearer] gives
  // basic either way.
  const Case cases[] = {
      {nullptr, "", "bearer"},        {nullptr, "bot", "bearer"},   {&none, "bot", "bearer"},
      {&header, "", "header"},        {&header, "bot", "header"},   {&either, "", "bearer"},
      {&either, "bot", "basic"},      {&basic_first, "", "basic"},  {&basic_first, "bot", "basic"},
  };
  for (const Case& c : cases) {
    // The trace names the spec's kinds and the user, so a failing row can be told apart.
    SCOPED_TRACE((c.spec ? json(c.spec->kinds).dump() : "no spec") + " user=" + c.user);
    EXPECT_EQ(CredentialKind(c.spec, c.user), c.kind);
  }
}

TEST(InstanceEditTest, CredentialRecordsByKind) {
  const bundle::CredSpec spec{.name = "api", .kinds = {"header", "basic"}, .header = "X-Key"};
  const std::string file = "/s/secrets/p-ID-api.token";
  // Basic keeps the user name and points both token and password at the one file; the spec's
  // header is left out.
  config::InstanceCredential basic = CredentialRecord("api", "basic", "bot@example", &spec, file);
  EXPECT_EQ(basic, (config::InstanceCredential{.name = "api",
                                               .kind = "basic",
                                               .username = "bot@example",
                                               .token_file = file,
                                               .password_file = file}));
  // Header copies the spec's header name and drops the user name.
  EXPECT_EQ(CredentialRecord("api", "header", "bot", &spec, file),
            (config::InstanceCredential{.header = "X-Key", .name = "api", .kind = "header", .token_file = file}));
  // With no spec, a bearer record holds only name, kind and file.
  EXPECT_EQ(CredentialRecord("api", "bearer", "", nullptr, file),
            (config::InstanceCredential{.name = "api", .kind = "bearer", .token_file = file}));
}

TEST(InstanceEditTest, PutCredentialReplacesEveryNamesakeOrAppends) {
  config::PluginInstance inst;
  inst.credentials = {{.name = "a", .kind = "bearer"}, {.name = "b"}, {.name = "a", .kind = "x"}};
  // Both earlier "a" entries are replaced where they stand, so the order is kept, and a new name
  // is appended at the end.
  PutCredential(inst, {.name = "a", .kind = "basic"});
  PutCredential(inst, {.name = "c", .kind = "header"});
  std::vector<std::string> seen;
  for (const auto& c : inst.credentials) seen.push_back(c.name + ":" + c.kind);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:basic", "b:", "a:basic", "c:header"}));
}

TEST(InstanceEditTest, SlugsAreUniqueAmongOtherInstances) {
  config::Config cfg;
  cfg.plugins = {{.id = "A", .slug = "jira"}, {.id = "B", .slug = "ops_desk"}, {.id = "C", .slug = ""}};
  struct Case {
    std::string id, plugin, alias, slug;
  };
  // The slug comes from the alias when there is one, else from the plugin, lower-cased with spaces
  // as underscores. A slug another instance holds gets _2; for example, "Ops Desk" on A clashes
  // with B's ops_desk and becomes ops_desk_2.
  const Case cases[] = {
      {"A", "jira", "", "jira"},           // its own slug is not in the way
      {"N", "jira", "", "jira_2"},         // a new one
      {"B", "jira", "Ops Desk", "ops_desk"},
      {"A", "jira", "Ops Desk", "ops_desk_2"},
      {"N", "Jira", "", "jira_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.alias);
    EXPECT_EQ(DeriveSlug(cfg, {.id = c.id, .plugin = c.plugin, .alias = c.alias}), c.slug);
  }
}

TEST(InstanceEditTest, RedactedViewShowsNoSecretsOrTheirSources) {
  config::PluginInstance inst{.id = "01HUU4S4Z5E1W3W1",
                              .plugin = "jira",
                              .version = "1.2.0",
                              .alias = "Jira",
                              .slug = "jira",
                              .dev_project = "ops",
                              .enabled = std::nullopt,
                              .config = {{"url", "https://j.example"}, {"n", 3}},
                              .credentials = {{.header = "X-Secret-Header",
                                               .name = "api",
                                               .kind = "basic",
                                               .username = "bot-user",
                                               .token_env = "TOKEN_VARIABLE",
                                               .token_file = "/s/t",
                                               .password_env = "PASSWORD_VARIABLE",
                                               .password_file = "/s/password-file",
                                               .token = "resolved-token",
                                               .password = "resolved-password"}},
                              .webhook = true,
                              .webhook_secret = "hook-secret"};
  // An unset enabled reads as true. Credentials keep only name, kind and token_file. Header, user,
  // variable names, password file, resolved values and both webhook fields are all dropped.
  const json want = {{"id", "01HUU4S4Z5E1W3W1"},
                     {"plugin", "jira"},
                     {"version", "1.2.0"},
                     {"alias", "Jira"},
                     {"slug", "jira"},
                     {"dev_project", "ops"},
                     {"enabled", true},
                     {"config", {{"url", "https://j.example"}, {"n", 3}}},
                     {"credentials", {{{"name", "api"}, {"kind", "basic"}, {"token_file", "/s/t"}}}}};
  EXPECT_EQ(redact(inst), want);
  const std::string text = redact(inst).dump();
  // A plain text search catches a hidden value under any key, not only the fields compared above.
  for (const char* hidden : {"X-Secret-Header", "bot-user", "VARIABLE", "password", "hook", "resolved"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  // An explicit false is shown, and empty config and credentials stay an object and an array.
  inst.enabled = false;
  inst.config.clear();
  inst.credentials.clear();
  const json bare = redact(inst);
  EXPECT_EQ(bare["enabled"], false);
  EXPECT_EQ(bare["config"], json::object());
  EXPECT_EQ(bare["credentials"], json::array());
}

}  // namespace
}  // namespace admin

/*
 * Tests the config loaders: strict Load, LoadLenient and LoadLenientWithFingerprint, each fed a
 * YAML file written into a per-test temporary directory by the TempDirTest fixture. Strict Load
 * parses the file, fills defaults, validates and resolves secrets, while LoadLenient only parses
 * and checks value shapes. Error cases compare the exact message, whose prefix names the failing
 * stage ("read config" or "parse config") and, for parse errors, the source line. Several tests
 * run the same input through both loaders from a list of function pointers, to show where the two
 * agree.
 */
#include "config/load.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "config/ids.h"
#include "config/save.h"
#include "test_util.h"

namespace config {
namespace {

// Empty fixture; Write, Path, SetEnv and dir_ come from TempDirTest.
class LoadTest : public config_test::TempDirTest {};

const std::string kHead =
    "middleware_url: wss://m.example/nats\n"
    "state_dir: /var/lib/connector\n";

// A file that strict Load accepts, used as the base of shape errors.
const std::string kFull = kHead +
                          "providers:\n"
                          "    - kind: github\n"
                          "      base_url: https://github.com\n"
                          "      repos:\n"
                          "          - acme/api\n"
                          "          - acme/web\n"
                          "      token_env: CONFIG_TEST_GH\n";

// One named input and the exact error message strict Load must return for it.
struct ErrorCase {
  std::string name, yaml, want;
};

// Writes each case to the same file name, so each iteration overwrites the previous text;
// SCOPED_TRACE labels any failure with the case name.
void ExpectLoadErrors(LoadTest& t, const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = Load(t.Write("c.yaml", tc.yaml));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), tc.want);
  }
}

// An empty or comment-only file has no YAML document: strict Load reports it as an error at end of
// input, while LoadLenient returns a default-constructed Config.
TEST_F(LoadTest, NoDocument) {
  for (const std::string text : {"", "# only a comment\n\n   # another\n", "\n\n"}) {
    SCOPED_TRACE(text);
    const std::string path = Write("c.yaml", text);
    auto strict = Load(path);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message(), "parse config: EOF");
    auto lenient = LoadLenient(path);
    ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
    EXPECT_EQ(*lenient, Config{});
  }
}

// Unlike an absent document, an explicit null document parses as an empty mapping, so strict Load
// gets past parsing and fails in validation on the first required field.
TEST_F(LoadTest, ExplicitNullDocumentIsAnEmptyMapping) {
  for (const std::string text : {"~\n", "---\n", "null\n"}) {
    SCOPED_TRACE(text);
    auto strict = Load(Write("c.yaml", text));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message(), "state_dir is required");
    // Rereads the file written just above rather than writing it again.
    auto lenient = LoadLenient(Path("c.yaml"));
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(*lenient, Config{});
  }
}

TEST_F(LoadTest, UnreadableFiles) {
  const std::string missing = Path("missing.yaml");
  auto strict = Load(missing);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(),
            "read config: open " + missing + ": no such file or directory");
  auto lenient = LoadLenient(missing);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, Config{});
  // LoadLenient leaves middleware_url empty, whereas strict Load fills in kDefaultMiddlewareURL,
  // as the strict test below shows.
  EXPECT_TRUE(lenient->middleware_url.empty()) << "no default for a missing file";

  // Tests run as root, so a directory stands in for a file that cannot be read.
  for (auto* load : {&Load, &LoadLenient}) {
    // A read failure is an error even for LoadLenient, which tolerates only a missing file.
    auto result = load(dir_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "read config: read " + dir_ + ": is a directory");
  }
}

// A writer's snapshot: the fingerprint belongs to the bytes that were parsed.
TEST_F(LoadTest, SnapshotFingerprintsWhatItParsed) {
  const std::string missing = Path("missing.yaml");
  // A missing file gives a default Config with an empty fingerprint, not an error.
  auto none = LoadLenientWithFingerprint(missing);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->cfg, Config{});
  EXPECT_EQ(none->fingerprint, "");

  // Includes an empty file and a comment-only file, which have no document yet still get a full
  // fingerprint of their bytes.
  for (const std::string& text : {kFull, std::string(), std::string("# only a comment\n")}) {
    SCOPED_TRACE(text);
    const std::string path = Write("c.yaml", text);
    auto snap = LoadLenientWithFingerprint(path);
    ASSERT_TRUE(snap.has_value()) << snap.error().message();
    EXPECT_EQ(snap->cfg, LoadLenient(path).value());
    // The snapshot's fingerprint must equal the standalone Fingerprint of the same file, so that a
    // later SaveIf can compare against it; both are 64 characters.
    EXPECT_EQ(snap->fingerprint, Fingerprint(path).value());
    EXPECT_EQ(snap->fingerprint.size(), 64u);
  }
  auto dir = LoadLenientWithFingerprint(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read config: read " + dir_ + ": is a directory");
}

TEST_F(LoadTest, HugeFileIsRefused) {
  // The payload is 10 << 20 = 10485760 bytes, well above the 4194304-byte limit, and it follows
  // valid content, so the refusal can only come from the size check at read time.
  const std::string path = Write("big.yaml", kFull + "x: \"" + std::string(10 << 20, 'a') + "\"\n");
  // The braced list deduces a single function-pointer type, so Load and LoadLenient must keep the
  // same signature for these loops to compile.
  for (auto* load : {&Load, &LoadLenient}) {
    auto result = load(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "read config: read " + path + ": file is larger than 4194304 bytes");
  }
}

TEST_F(LoadTest, MalformedYaml) {
  // Each text breaks YAML syntax in a different way: an unclosed flow list, text after a quoted
  // scalar, a nested implicit key, an undefined alias, bad indentation, a list item after a
  // mapping and a tab used as indentation. The length-6 constructor keeps the item with an
  // embedded NUL from being cut at its first byte.
  const std::vector<std::string> texts = {
      "a: [1, 2\n",
      "middleware_url: \"quoted\" and more\n",
      "a: b: c\n",
      "a: *undefined\n",
      "a: b\n  c: d\n",
      "key: value\n- item\n",
      std::string("\x00\x01\xfe\xff: [", 6),
      "\t- x\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (auto* load : {&Load, &LoadLenient}) {
      auto result = load(Write("c.yaml", text));
      ASSERT_FALSE(result.has_value());
      // Only the prefix is checked: every syntax error, under either loader, must carry a line
      // number.
      EXPECT_TRUE(result.error().message().starts_with("parse config: line "))
          << result.error().message();
    }
  }
}

// Whatever the bytes, reading ends in a configuration or a parse error.
TEST_F(LoadTest, RandomBytesNeverCrash) {
  // A fresh seed each run widens coverage across runs; SCOPED_TRACE prints it, so a failing input
  // can be regenerated with the same std::mt19937 sequence.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // '\0' is appended separately because a NUL inside the literal would end the const char*
  // conversion early.
  const std::string alphabet = std::string("abc:-?[]{},#&*!|>'\"%@ \n\t\\~.01") + '\0' + "\xff\xfe";
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Each text has 0 to 60 characters, both ends included, so the empty file is among the
    // possible inputs.
    for (int n = std::uniform_int_distribution<int>(0, 60)(rng); n > 0; --n) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    auto cfg = LoadLenient(Write("c.yaml", text));
    // Success is allowed; a failure must come from parsing, since LoadLenient does no validation
    // and the file always exists.
    if (!cfg) {
      EXPECT_TRUE(cfg.error().message().starts_with("parse config: ")) << cfg.error().message();
    }
  }
}

TEST_F(LoadTest, WrongShapes) {
  SetEnv("CONFIG_TEST_GH", "x");
  const std::string plugin =
      "plugins:\n"
      "    - plugin: jira\n";
  ExpectLoadErrors(
      *this,
      {
          {"list document", "- a\n- b\n",
           "parse config: line 1: the configuration must be a mapping, not a list"},
          {"text document", "hello\n",
           "parse config: line 1: the configuration must be a mapping, not the text \"hello\""},
          {"providers as a mapping", kHead + "providers: {}\n",
           "parse config: line 3: \"providers\" must be a list"},
          {"providers as a text", kHead + "providers: github\n",
           "parse config: line 3: \"providers\" must be a list"},
          {"provider as a text", kHead + "providers:\n    - github\n",
           "parse config: line 4: each item of \"providers\" must be a mapping"},
          {"url as a list", "middleware_url: [a]\n",
           "parse config: line 1: \"middleware_url\" must be a text, not a list"},
          {"state dir as a mapping", "middleware_url: ws://x\nstate_dir: {a: 1}\n",
           "parse config: line 2: \"state_dir\" must be a text, not a mapping"},
          {"repeated top-level key", kHead + "state_dir: /other\n",
           "parse config: line 3: mapping key \"state_dir\" already defined at line 2"},
          {"base url as a mapping", kHead + "providers:\n    - base_url:\n          a: b\n",
           "parse config: line 5: \"base_url\" must be a text, not a mapping"},
          {"version as a number", kHead + plugin + "      version: 1.2\n",
           "parse config: line 5: \"version\" must be a text, not the number 1.2 (quote it)"},
          {"id as a number", kHead + plugin + "      id: 0x1F\n",
           "parse config: line 5: \"id\" must be a text, not the number 0x1F (quote it)"},
          {"alias as a boolean", kHead + plugin + "      alias: TRUE\n",
           "parse config: line 5: \"alias\" must be a text, not the boolean TRUE (quote it)"},
          {"repo as a number", kHead + "providers:\n    - repos: [acme/api, 42]\n",
           "parse config: line 4: an item of \"repos\" must be a text, not the number 42 (quote "
           "it)"},
          {"repos as a text", kHead + "providers:\n    - repos: acme/api\n",
           "parse config: line 4: \"repos\" must be a list"},
          {"enabled as yes", kHead + plugin + "      enabled: yes\n",
           "parse config: line 5: \"enabled\" must be true or false, not the text \"yes\""},
          {"enabled quoted", kHead + plugin + "      enabled: \"true\"\n",
           "parse config: line 5: \"enabled\" must be true or false, not the text \"true\""},
          {"webhook as a number", kHead + plugin + "      webhook: 1\n",
           "parse config: line 5: \"webhook\" must be true or false, not the number 1"},
          {"config as a list", kHead + plugin + "      config: [a]\n",
           "parse config: line 5: \"config\" must be a mapping"},
          {"credentials as a mapping", kHead + plugin + "      credentials: {name: a}\n",
           "parse config: line 5: \"credentials\" must be a list"},
          {"credential as a text", kHead + plugin + "      credentials: [api]\n",
           "parse config: line 5: each item of \"credentials\" must be a mapping"},
          {"credential name as a number",
           kHead + plugin + "      credentials:\n          - name: 7\n",
           "parse config: line 6: \"name\" must be a text, not the number 7 (quote it)"},
          {"webhooks as a list", kHead + "webhooks: [a]\n",
           "parse config: line 3: \"webhooks\" must be a mapping"},
          {"listen as a number", kHead + "webhooks:\n    listen: 8080\n",
           "parse config: line 4: \"listen\" must be a text, not the number 8080 (quote it)"},
          {"list as a mapping key", kHead + "[a, b]: c\n",
           "parse config: line 3: a mapping key must be a text, not a list"},
          {"repeated key in a provider",
           kHead + "providers:\n    - kind: github\n      kind: gitlab\n",
           "parse config: line 5: mapping key \"kind\" already defined at line 4"},
          {"repeated key in settings", kHead + plugin + "      config: {a: 1, a: 2}\n",
           "parse config: line 5: mapping key \"a\" already defined at line 5"},
      });
}

TEST_F(LoadTest, SecretIsNotRepeatedInAnError) {
  // The number is not repeated in the message for webhook_secret, unlike the other text fields
  // above, which echo it.
  auto cfg = Load(Write("c.yaml", kHead + "plugins:\n"
                                          "    - plugin: jira\n"
                                          "      webhook_secret: 98765432123\n"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "parse config: line 5: \"webhook_secret\" must be a text, not a number (quote it)");
}

TEST_F(LoadTest, AliasAbuseIsAnErrorNotACrash) {
  // Each line repeats the previous list ten times: the last one stands for
  // more than a hundred thousand values in a few hundred bytes.
  std::string bomb = kHead + "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char name : std::string("bcde")) {
    const char prev = static_cast<char>(name - 1);
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        name, prev);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kHead + "extra: &a [1, *a]\n", "parse config: line 3: values nested more"},
      {bomb, "parse config: line 6: more than 100000 values"},
  };
  for (const auto& [text, want] : cases) {
    // Both loaders enforce the alias limits, so the lenient path does not expand the bomb either.
    for (auto* load : {&Load, &LoadLenient}) {
      auto cfg = load(Write("c.yaml", text));
      ASSERT_FALSE(cfg.has_value());
      EXPECT_TRUE(cfg.error().message().starts_with(want)) << cfg.error().message();
    }
  }
}

TEST_F(LoadTest, UnknownKeysInsideSections) {
  SetEnv("CONFIG_TEST_GH", "x");
  const std::string plugin =
      "plugins:\n"
      "    - plugin: jira\n"
      "      version: 1.0.0\n";
  const std::vector<ErrorCase> cases = {
      {"provider", kFull + "      foo: 1\n",
       "parse config: line 10: unknown key \"foo\" in a provider"},
      {"instance", kFull + plugin + "      token: x\n",
       "parse config: line 13: unknown key \"token\" in a plugin instance"},
      {"credential",
       kFull + plugin +
           "      credentials:\n          - name: api\n"
           "            password: hunter2\n",
       "parse config: line 15: unknown key \"password\" in a credential"},
      {"webhooks", kFull + "webhooks:\n    listen: 127.0.0.1:9000\n    port: 1\n",
       "parse config: line 12: unknown key \"port\" in webhooks"},
  };
  ExpectLoadErrors(*this, cases);
  // The same inputs succeed under LoadLenient: the known fields around the unknown key still load,
  // and nothing lands in unknown, which holds top-level sections, as the strict test shows.
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = LoadLenient(Write("c.yaml", tc.yaml));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->providers.size(), 1u);
    EXPECT_EQ(cfg->providers[0].repos, (std::vector<std::string>{"acme/api", "acme/web"}));
    EXPECT_TRUE(cfg->unknown.empty());
  }
}

TEST_F(LoadTest, LenientStillRejectsWrongShapes) {
  auto cfg = LoadLenient(Write("c.yaml", "plugins:\n    - version: 1.10\n      foo: [1]\n"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "parse config: line 2: \"version\" must be a text, not the number 1.10 (quote it)");
}

TEST_F(LoadTest, LenientDoesNothingElse) {
  // Nothing is defaulted, minted, derived or validated: there is no middleware URL, no instance id
  // or slug, and an unknown provider kind passes.
  auto cfg = LoadLenient(Write("c.yaml",
                               "providers:\n"
                               "    - kind: nonsense\n"
                               "plugins:\n"
                               "    - alias: My Jira\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->middleware_url, "");
  EXPECT_EQ(cfg->plugins[0].id, "");
  EXPECT_EQ(cfg->plugins[0].slug, "");
  EXPECT_EQ(cfg->providers[0].kind, "nonsense");
}

TEST_F(LoadTest, StrictLoadCompletesDefaultsAndTypes) {
  // The provider's token must come back as this value, which shows that strict Load resolves
  // token_env.
  SetEnv("CONFIG_TEST_GH", "ghp_secret");
  // Exercises defaults, explicit YAML tags, null and boolean spellings, numeric scalar forms
  // inside a plugin's free-form config and top-level unknown sections. A second document after
  // "---" has a syntax error that is never reported, because only the first document is read.
  auto cfg = Load(Write("c.yaml",
                        "# the connector's configuration\n"
                        "state_dir: /var/lib/connector\n"
                        "providers:\n"
                        "    - kind: github\n"
                        "      base_url: https://github.com\n"
                        "      repos: [acme/api]\n"
                        "      token_env: CONFIG_TEST_GH\n"
                        "plugins:\n"
                        "    - alias: My Jira\n"
                        "      plugin: jira\n"
                        "      version: !!str 1.2\n"
                        "      dev_project: ~\n"
                        "      enabled: False\n"
                        "      webhook: true\n"
                        "      webhook_secret: 'abc'\n"
                        "      config:\n"
                        "          site: acme\n"
                        "          port: 0x1F\n"
                        "          mode: 0o17\n"
                        "          big: 18446744073709551615\n"
                        "          huge: 123456789012345678901234567890\n"
                        "          ratio: 1.5e3\n"
                        "          half: .5\n"
                        "          inf: -.Inf\n"
                        "          nan: .NaN\n"
                        "          on: yes\n"
                        "          off: false\n"
                        "          none:\n"
                        "          quoted: \"42\"\n"
                        "          nested: {list: [1, two], map: {b: 1, a: 2}}\n"
                        "    - plugin: jira\n"
                        "      version: 2.0.0\n"
                        "      slug: my_jira\n"
                        "foo:\n"
                        "    bar: [1, 2]\n"
                        "jira: {url: x}\n"
                        "---\n"
                        "second: [unterminated\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // middleware_url is absent from the file, so strict Load fills in the default.
  EXPECT_EQ(cfg->middleware_url, kDefaultMiddlewareURL);
  EXPECT_EQ(cfg->providers[0].token, "ghp_secret");
  const PluginInstance& in = cfg->plugins[0];
  // The first instance has no id or slug in the file: Load mints an id that passes IsInstanceID
  // and derives "my_jira" from the alias "My Jira".
  EXPECT_TRUE(IsInstanceID(in.id)) << in.id;
  EXPECT_EQ(in.slug, "my_jira");
  // The !!str tag keeps 1.2 as text, and ~ gives an empty string for a text field.
  EXPECT_EQ(in.version, "1.2");
  EXPECT_EQ(in.dev_project, "");
  // Capitalised False is accepted as a boolean; a field left out stays std::nullopt rather than
  // false.
  EXPECT_EQ(in.enabled, std::optional<bool>(false));
  EXPECT_EQ(in.webhook, std::optional<bool>(true));
  EXPECT_EQ(in.webhook_secret, "abc");
  EXPECT_EQ(cfg->plugins[1].enabled, std::nullopt);

  // Settings keep YAML scalar types: 0x1F is 31 and 0o17 is 15, the uint64 maximum stays unsigned,
  // a 30-digit integer that fits neither integer type becomes a double, and 1.5e3 is a float even
  // though its value is whole.
  const ValueMap& s = in.config;
  EXPECT_EQ(s.at("site"), "acme");
  EXPECT_TRUE(s.at("port").is_number_integer());
  EXPECT_EQ(s.at("port").get<std::int64_t>(), 31);
  EXPECT_EQ(s.at("mode").get<std::int64_t>(), 15);
  EXPECT_TRUE(s.at("big").is_number_unsigned());
  EXPECT_EQ(s.at("big").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(s.at("huge").is_number_float());
  EXPECT_EQ(s.at("huge").get<double>(), 123456789012345678901234567890.0);
  EXPECT_EQ(s.at("ratio").get<double>(), 1500.0);
  EXPECT_TRUE(s.at("ratio").is_number_float());
  EXPECT_EQ(s.at("half").get<double>(), 0.5);
  EXPECT_EQ(s.at("inf").get<double>(), -INFINITY);
  EXPECT_TRUE(std::isnan(s.at("nan").get<double>()));
  EXPECT_EQ(s.at("on"), "yes") << "yes is a text in YAML 1.2";
  EXPECT_EQ(s.at("off"), false);
  // An empty value becomes null, and a quoted "42" stays text.
  EXPECT_TRUE(s.at("none").is_null());
  EXPECT_EQ(s.at("quoted"), "42");
  // The file lists b before a while the JSON lists a first, so equality here does not depend on
  // key order.
  EXPECT_EQ(s.at("nested"), Value::parse(R"({"list": [1, "two"], "map": {"a": 2, "b": 1}})"));

  // Unknown top-level sections are kept whole and listed by name: foo, then jira.
  EXPECT_EQ(cfg->UnknownSections(), (std::vector<std::string>{"foo", "jira"}));
  EXPECT_EQ(cfg->unknown.at("foo"), Value::parse(R"({"bar": [1, 2]})"));

  // Load accepts two instances with one slug; the problem is reported per instance.
  EXPECT_EQ(cfg->plugins[1].slug, "my_jira");
  // Only the second instance, which repeats the slug, is reported, keyed by its id.
  const auto problems = cfg->InstanceProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems.begin()->first, cfg->plugins[1].id);
}

// Validation messages reach the caller without a "parse config" prefix.
TEST_F(LoadTest, ValidationErrorIsReturnedUnchanged) {
  ExpectLoadErrors(
      *this,
      {
          {"https", "middleware_url: https://m.example\nstate_dir: /s\n",
           "middleware_url scheme must be ws/wss/nats, got \"https\""},
          {"both token sources",
           "state_dir: /s\nproviders:\n    - kind: gitlab\n      base_url: https://gl.example\n"
           "      repos: [a/b]\n      token_env: A\n      token_file: /b\n",
           "provider[0]: exactly one of token_env or token_file must be set"},
      });
  // The scheme check ignores case, yet the URL is kept as written rather than lowercased.
  auto cfg = Load(Write("c.yaml", "middleware_url: WSS://m.example/nats\nstate_dir: /s\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->middleware_url, "WSS://m.example/nats");
  EXPECT_EQ(cfg->providers.size(), 0u);
}

}  // namespace
}  // namespace config

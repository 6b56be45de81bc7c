/*
 * Checks how a manifest's config_schema is parsed and how settings are checked against it.
 * WithSchema wraps schema text in a fixed manifest and runs ParseManifest. Table cases then
 * compare whole error messages from schema parsing, from ValidateConfig on the parsed manifest,
 * and from Schema::Validate used directly. Message paths start at config_schema, add .name for a
 * property and [] for array items, so config_schema.l[] names the items of l. A last test pins the
 * JSON that ToJSON emits.
 */
#include "bundle/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/manifest.h"

namespace bundle {
namespace {

// A manifest whose config_schema is `schema` (indented YAML under the key).
base::Result<Manifest> WithSchema(const std::string& schema, const std::string& egress = "") {
  // The schema is appended right after the config_schema key, so its lines need two spaces of
  // indent to nest under it; egress follows it and must start at column zero to become a top-level
  // key.
  return ParseManifest("name: p\nversion: 1.0.0\nentry: m.py\nhost_api: 1\nconfig_schema:\n" +
                       schema + egress);
}

TEST(SchemaTest, CheckMessages) {
  struct Case {
    std::string name;
    std::string schema;
    std::string want;  // empty: valid
  };
  // Shared tail of every unsupported-keyword message, em dash included, so each case below appends
  // it rather than repeating it.
  const std::string unsupported =
      " — the connector validates a documented subset of JSON Schema and refuses what it cannot "
      "enforce";
  // Schema errors are found at parse time: a keyword outside the supported subset, a missing or
  // unknown type (a quoted "null" is still refused), a pattern that does not compile, or a default
  // that is not on a scalar or fails its own setting's checks, which reuses the settings message
  // such as "c must be at least 5 characters".
  const std::vector<Case> cases = {
      {"root keyword", "  type: object\n  additionalProperties: false\n",
       "config_schema: unsupported keyword \"additionalProperties\"" + unsupported},
      {"nested keyword", "  type: object\n  properties:\n    a: {type: string, oneOf: []}\n",
       "config_schema.a: unsupported keyword \"oneOf\"" + unsupported},
      {"items keyword", "  type: object\n  properties:\n    l: {type: array, items: {type: string, maxLength: 3}}\n",
       "config_schema.l[]: unsupported keyword \"maxLength\"" + unsupported},
      {"no type", "  title: x\n", "config_schema: type is required"},
      {"nested no type", "  type: object\n  properties:\n    a: {title: A}\n",
       "config_schema.a: type is required"},
      {"bad type", "  type: obj\n", "config_schema: unsupported type \"obj\""},
      {"null type name", "  type: \"null\"\n", "config_schema: unsupported type \"null\""},
      {"bad pattern", "  type: object\n  properties:\n    a: {type: string, pattern: \"(\"}\n",
       "config_schema.a: pattern does not compile: missing ): ("},
      {"default on object", "  type: object\n  default: x\n",
       "config_schema: a default is allowed only on a scalar setting"},
      {"default on array", "  type: object\n  properties:\n    l: {type: array, default: []}\n",
       "config_schema.l: a default is allowed only on a scalar setting"},
      {"default too short", "  type: object\n  properties:\n    c: {type: string, minLength: 5, default: abc}\n",
       "config_schema.c: the default does not satisfy the setting: c must be at least 5 characters"},
      {"default not in enum",
       "  type: object\n  properties:\n    c: {type: string, enum: [a, b], default: z}\n",
       "config_schema.c: the default does not satisfy the setting: c must be one of a, b"},
      {"default of item", "  type: object\n  properties:\n    l: {type: array, items: {type: integer, default: x}}\n",
       "config_schema.l[]: the default does not satisfy the setting: l[] must be a number"},
      {"good defaults",
       "  type: object\n  properties:\n    s: {type: string, minLength: 2, default: abc}\n"
       "    n: {type: number, minimum: 1, maximum: 9, default: 5}\n    b: {type: boolean, default: false}\n",
       ""},
      {"other formats pass", "  type: object\n  properties:\n    e: {type: string, format: email}\n", ""},
      {"secret and texts", "  type: object\n  title: T\n  description: D\n  properties:\n"
                           "    t: {type: string, secret: true, title: Token}\n", ""},
  };
  for (const Case& c : cases) {
    auto got = WithSchema(c.schema);
    if (c.want.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is read only
      // on an error result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      // ASSERT ends the test at the first schema that parses unexpectedly, before error() could be
      // read from a value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// Covers every supported type and constraint; ValidateConfig's test keeps only the text before the
// two-space sites line and adds sites and types as nested properties instead.
const char* const kSettings = R"(  type: object
  required: [url, token]
  properties:
    url: {type: string, format: uri}
    token: {type: string, minLength: 8, secret: true}
    mode: {type: string, enum: [fast, safe], default: safe}
    key: {type: string, pattern: "^[A-Z]+-"}
    limit: {type: integer, minimum: 1, maximum: 1000000}
    ratio: {type: number, minimum: 0.5}
    verbose: {type: boolean}
    urls: {type: array, items: {type: string, format: uri}}
    any: {type: array}
    auth:
      type: object
      required: [user]
      properties:
        user: {type: string}
  sites: {type: array}
)";

TEST(SchemaTest, ValidateConfig) {
  const std::string schema = std::string(kSettings).substr(0, std::string(kSettings).find("  sites"));
  // The egress entry points allow_from at sites and types_from at types, which makes
  // ValidateConfig also check those lists as an allow list and as content types.
  auto m = WithSchema(schema + "    sites: {type: array}\n    types: {type: array}\n",
                      "egress:\n  - web: {allow_from: sites, types_from: types}\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // url and token are required; each case overlays its change on these, so only the changed
  // setting can fail.
  const config::ValueMap base = {{"url", "https://jira.example"}, {"token", "12345678"}};
  struct Case {
    std::string name;
    config::ValueMap change;
    std::string want;  // empty: valid
  };
  using V = config::Value;
  // Worked cases: four Cyrillic letters are eight UTF-8 bytes yet fail minLength 8, so length
  // counts characters; the pattern ^[A-Z]+- is searched rather than fully matched, so ABC-1 passes
  // while x ABC-1 fails the anchor; a maximum of 1000000 prints as 1e+06; a null token reads as
  // "must be text", not "is required".
  const std::vector<Case> cases = {
      {"minimal", {}, ""},
      {"unknown setting", {{"colour", "red"}}, "colour is not a setting this plugin understands"},
      {"unknown nested setting", {{"auth", {{"user", "u"}, {"pass", "p"}}}},
       "auth.pass is not a setting this plugin understands"},
      {"nested required", {{"auth", V::object()}}, "auth.user is required"},
      {"nested not an object", {{"auth", "u"}}, "auth must be an object"},
      {"url not text", {{"url", 5}}, "url must be text"},
      {"url without scheme", {{"url", "jira.example"}}, "url must be a full URL including https://"},
      {"url without host", {{"url", "https://"}}, "url must be a full URL including https://"},
      {"token of four Cyrillic letters", {{"token", "тест"}}, "token must be at least 8 characters"},
      {"token of eight Cyrillic letters", {{"token", "тесттест"}}, ""},
      {"enum", {{"mode", "slow"}}, "mode must be one of fast, safe"},
      {"empty enum value takes the default", {{"mode", ""}}, ""},
      {"pattern finds a match", {{"key", "x ABC-1"}}, "key does not match the expected form"},
      {"pattern unanchored", {{"key", "ABC-1"}}, ""},
      {"integer with fraction", {{"limit", 2.5}}, ""},
      {"number as text", {{"ratio", "5"}}, "ratio must be a number"},
      {"below minimum", {{"ratio", 0.25}}, "ratio must be at least 0.5"},
      {"above maximum", {{"limit", 2000000}}, "limit must be at most 1e+06"},
      {"below integer minimum", {{"limit", 0}}, "limit must be at least 1"},
      {"bool as text", {{"verbose", "yes"}}, "verbose must be true or false"},
      {"list not a list", {{"urls", "https://a"}}, "urls must be a list"},
      {"third element", {{"urls", {"https://a", "https://b", "b"}}}, "urls[2] must be a full URL including https://"},
      {"items absent accepts anything", {{"any", {1, "x", nullptr}}}, ""},
      {"required missing", {{"token", nullptr}}, "token must be text"},
      {"bad site", {{"sites", {"ok.org", "*.bad.org"}}},
       "sites: allow list: \"*.bad.org\": no wildcard in the domain — subdomains are included already"},
      {"bad type", {{"types", {"text"}}},
       "types: content types: \"text\" is not a media type (text/html, application/json, text/*)"},
  };
  for (const Case& c : cases) {
    config::ValueMap settings = base;
    // Assignment replaces the base value, so a nullptr change keeps the key present with a null
    // value.
    for (const auto& [k, v] : c.change) settings[k] = v;
    base::Status got = m->ValidateConfig(settings);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  config::ValueMap without_token = {{"url", "https://x"}};
  // Only an absent key gives "is required"; compare the null token case in the table.
  EXPECT_EQ(m->ValidateConfig(without_token).error().message(), "token is required");
}

// A required setting that has a default is satisfied by an empty settings map.
TEST(SchemaTest, RequiredWithDefaultPasses) {
  auto m = WithSchema("  type: object\n  required: [mode]\n  properties:\n"
                      "    mode: {type: string, default: safe}\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->ValidateConfig({}).has_value());
}

// Without a config_schema, ValidateConfig accepts any settings.
TEST(SchemaTest, NoSchemaAcceptsAnything) {
  auto m = ParseManifest("name: p\nversion: 1.0.0\nentry: m.py\nhost_api: 1\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->ValidateConfig({{"anything", 1}}).has_value());
}

// With an empty path the root messages say "the settings" instead of a dotted path.
TEST(SchemaTest, RootMessages) {
  Schema s{.type = "object"};
  EXPECT_EQ(s.Validate("", "x").error().message(), "the settings must be an object");
  Schema list{.type = "array"};
  EXPECT_EQ(list.Validate("", 1).error().message(), "the settings must be a list");
}

TEST(SchemaTest, ToJSONLeavesOutEmptyKeys) {
  auto m = WithSchema("  type: object\n  properties:\n"
                      "    t: {type: string, secret: true, title: Token, minLength: 8}\n"
                      "    l: {type: array, items: {type: string}}\n");
  ASSERT_TRUE(m.has_value());
  // Keys never set, such as description and default, are absent, and the expected text lists keys
  // in alphabetical order at every level.
  EXPECT_EQ(m->schema->ToJSON().dump(),
            R"({"properties":{"l":{"items":{"type":"string"},"type":"array"},)"
            R"("t":{"minLength":8,"secret":true,"title":"Token","type":"string"}},"type":"object"})");
}

}  // namespace
}  // namespace bundle

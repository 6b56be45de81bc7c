#include "bundle/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bundle {
namespace {

// A valid manifest with every key; cases replace or add lines.
const char* const kFull = R"(name: jira
version: 1.4.0
host_api: 1
publisher: Acme
summary: Issues from Jira
platforms: [linux, windows]
entry: src/main.py
python: ">=3.11"
webhook: wake
signature: {header: X-Hub-Signature-256, algo: hmac-sha256}
credentials:
  - {name: api, kinds: [basic, bearer], header: ""}
tools:
  - {name: search, read_only: true, vision: false, summary: Find issues}
config_schema:
  type: object
  required: [base_url]
  properties:
    base_url: {type: string, format: uri}
    sites: {type: array, items: {type: string}}
    blocked: {type: array}
    types: {type: array}
egress:
  - from_config: base_url
    methods: [GET, POST]
    path_prefixes: [/rest/api]
  - web: {allow_from: sites, deny_from: blocked, types_from: types}
)";

// Builds a manifest from name, version, entry and extra lines.
std::string Doc(const std::string& head, const std::string& rest = "") {
  return head + "\nhost_api: 1\n" + rest;
}

TEST(ManifestTest, ParsesEveryKey) {
  auto m = ParseManifest(kFull);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->name, "jira");
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->host_api, 1);
  EXPECT_EQ(m->publisher, "Acme");
  EXPECT_EQ(m->platforms, (std::vector<std::string>{"linux", "windows"}));
  EXPECT_EQ(m->python, ">=3.11");
  EXPECT_EQ(m->webhook, "wake");
  ASSERT_TRUE(m->signature.has_value());
  EXPECT_EQ(m->signature->algo, "hmac-sha256");
  ASSERT_EQ(m->creds.size(), 1u);
  EXPECT_EQ(m->creds[0].kinds, (std::vector<std::string>{"basic", "bearer"}));
  ASSERT_EQ(m->tools.size(), 1u);
  EXPECT_TRUE(m->tools[0].read_only);
  ASSERT_EQ(m->egress.size(), 2u);
  EXPECT_EQ(m->egress[0].path_prefixes, (std::vector<std::string>{"/rest/api"}));
  ASSERT_TRUE(m->egress[1].web.has_value());
  EXPECT_EQ(m->egress[1].web->ListFields(),
            (std::vector<std::string>{"sites", "blocked", "types"}));
  ASSERT_TRUE(m->schema.has_value());
  EXPECT_EQ(m->schema->properties.at("sites").items->type, "string");
}

TEST(ManifestTest, ValidAndInvalidDocuments) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // empty: valid
  };
  const std::string ok = "name: p\nversion: 1.0.0\nentry: main.py";
  const std::string schema = "config_schema:\n  type: object\n  properties:\n";
  const std::vector<Case> cases = {
      {"minimal", Doc(ok), ""},
      {"name of 32", Doc("name: a" + std::string(31, 'b') + "\nversion: 1.0.0\nentry: m.py"), ""},
      {"name of 33", Doc("name: a" + std::string(32, 'b') + "\nversion: 1.0.0\nentry: m.py"),
       "manifest: name \"a" + std::string(32, 'b') +
           "\" must be lowercase letters, digits and dashes"},
      {"name with digit first", Doc("name: 1p\nversion: 1.0.0\nentry: m.py"),
       "manifest: name \"1p\" must be lowercase letters, digits and dashes"},
      {"name with capital", Doc("name: Jira\nversion: 1.0.0\nentry: m.py"),
       "manifest: name \"Jira\" must be lowercase letters, digits and dashes"},
      {"name missing", Doc("version: 1.0.0\nentry: m.py"),
       "manifest: name \"\" must be lowercase letters, digits and dashes"},
      {"prerelease version", Doc("name: p\nversion: 1.2.3-beta.1\nentry: m.py"), ""},
      {"four-part version", Doc("name: p\nversion: 1.2.3.4\nentry: m.py"), ""},
      {"two-part version", Doc("name: p\nversion: 1.2\nentry: m.py"),
       "manifest: version \"1.2\" must look like 1.2.3"},
      {"version with letter", Doc("name: p\nversion: v1.2.3\nentry: m.py"),
       "manifest: version \"v1.2.3\" must look like 1.2.3"},
      {"version with trailing line", Doc("name: p\nversion: \"1.2.3\\n\"\nentry: m.py"),
       "manifest: version \"1.2.3\\n\" must look like 1.2.3"},
      {"no host_api", ok, "manifest: host_api is required and must be positive"},
      {"host_api zero", ok + "\nhost_api: 0",
       "manifest: host_api is required and must be positive"},
      {"host_api text", ok + "\nhost_api: one",
       "manifest: line 4: \"host_api\" must be a whole number, not the text \"one\""},
      {"no entry", Doc("name: p\nversion: 1.0.0"), "manifest: entry is required"},
      {"entry in a folder", Doc("name: p\nversion: 1.0.0\nentry: src/main.py"), ""},
      {"entry with ./", Doc("name: p\nversion: 1.0.0\nentry: ./main.py"),
       "manifest: entry \"./main.py\" must stay inside the bundle"},
      {"entry with //", Doc("name: p\nversion: 1.0.0\nentry: src//main.py"),
       "manifest: entry \"src//main.py\" must stay inside the bundle"},
      {"entry with ..", Doc("name: p\nversion: 1.0.0\nentry: src/../../main.py"),
       "manifest: entry \"src/../../main.py\" must stay inside the bundle"},
      {"absolute entry", Doc("name: p\nversion: 1.0.0\nentry: /main.py"),
       "manifest: entry \"/main.py\" must stay inside the bundle"},
      {"entry with trailing /", Doc("name: p\nversion: 1.0.0\nentry: src/"),
       "manifest: entry \"src/\" must stay inside the bundle"},
      {"webhook deliver", Doc(ok, "webhook: deliver"), ""},
      {"webhook other", Doc(ok, "webhook: push"),
       "manifest: webhook \"push\" must be none, wake or deliver"},
      {"unknown top-level key", Doc(ok, "homepage: x"),
       "manifest: line 5: unknown key \"homepage\" in the manifest"},
      {"unknown key in egress", Doc(ok, "egress:\n  - from_config: u\n    hosts: [x]"),
       "manifest: line 7: unknown key \"hosts\" in an egress rule"},
      {"unknown key in web rule", Doc(ok, "egress:\n  - web: {allow: x}"),
       "manifest: line 6: unknown key \"allow\" in a web rule"},
      {"unknown key in tool", Doc(ok, "tools:\n  - {name: t, readonly: true}"),
       "manifest: line 6: unknown key \"readonly\" in a tool"},
      {"unknown key in credential", Doc(ok, "credentials:\n  - {name: a, kind: basic}"),
       "manifest: line 6: unknown key \"kind\" in a credential"},
      {"duplicate key", Doc(ok, "name: q"),
       "manifest: line 5: mapping key \"name\" already defined at line 1"},
      {"empty file", "", "manifest: the file holds no YAML document"},
      {"comments only", "# nothing\n", "manifest: the file holds no YAML document"},
      {"not a mapping", "- a\n- b\n",
       "manifest: line 1: the manifest must be a mapping, not a list"},
      {"bad yaml", "name: [p\n", "manifest: line 2, column 1: end of sequence flow not found"},
      {"read_only not a flag", Doc(ok, "tools:\n  - {name: t, read_only: maybe}"),
       "manifest: line 6: \"read_only\" must be true or false, not the text \"maybe\""},
      {"platforms not a list", Doc(ok, "platforms: linux"),
       "manifest: line 5: \"platforms\" must be a list"},
      // Schema check errors come through as they are.
      {"schema keyword", Doc(ok, schema + "    a: {type: string, additionalProperties: false}"),
       "config_schema.a: unsupported keyword \"additionalProperties\" — the connector validates a "
       "documented subset of JSON Schema and refuses what it cannot enforce"},
      {"short default", Doc(ok, schema + "    code: {type: string, minLength: 5, default: abc}"),
       "config_schema.code: the default does not satisfy the setting: code must be at least 5 "
       "characters"},
      // Egress rules.
      {"host rule", Doc(ok, schema + "    url: {type: string}\negress:\n  - from_config: url"), ""},
      {"both kinds",
       Doc(ok, schema + "    url: {type: string}\n    s: {type: array}\negress:\n"
                        "  - {from_config: url, web: {allow_from: s}}"),
       "manifest: an egress rule is either a configured host or the web, not both"},
      {"web list not an array",
       Doc(ok, schema + "    s: {type: string}\negress:\n  - web: {allow_from: s}"),
       "manifest: web rule reads \"s\", which config_schema does not define as a list"},
      {"web list undefined",
       Doc(ok, schema + "    s: {type: array}\negress:\n  - web: {deny_from: t}"),
       "manifest: web rule reads \"t\", which config_schema does not define as a list"},
      {"web rule without schema", Doc(ok, "egress:\n  - web: {allow_from: s}"),
       "manifest: web rule reads \"s\", which config_schema does not define as a list"},
      {"web rule without lists", Doc(ok, "egress:\n  - web: {}"), ""},
      {"host rule without field", Doc(ok, "egress:\n  - methods: [GET]"),
       "manifest: an egress rule must name the config field its host comes from"},
      {"host rule field undefined",
       Doc(ok, schema + "    url: {type: string}\negress:\n  - from_config: uri"),
       "manifest: egress rule points at \"uri\", which config_schema does not define"},
      {"host rule without schema", Doc(ok, "egress:\n  - from_config: url"),
       "manifest: egress rule points at \"url\", which config_schema does not define"},
      {"first failing rule", Doc(ok, "egress:\n  - {}\n  - from_config: url"),
       "manifest: an egress rule must name the config field its host comes from"},
  };
  for (const Case& c : cases) {
    auto got = ParseManifest(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(ManifestTest, EmptyWebhookBecomesNone) {
  auto m = ParseManifest(Doc("name: p\nversion: 1.0.0\nentry: m.py", "webhook: \"\""));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->webhook, "none");
}

TEST(ManifestTest, AliasBombIsRefused) {
  // Each level's properties refer twice to the level below: 2^40 schema nodes.
  std::string bomb =
      "name: p\nversion: 1.0.0\nentry: m.py\nhost_api: 1\nconfig_schema:\n"
      "  type: object\n  properties:\n    l0: &a0 {type: string}\n";
  for (int i = 1; i <= 40; ++i) {
    bomb += "    l" + std::to_string(i) + ": &a" + std::to_string(i) +
            " {type: object, properties: {x: *a" + std::to_string(i - 1) + ", y: *a" +
            std::to_string(i - 1) + "}}\n";
  }
  auto got = ParseManifest(bomb);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("aliases repeated too often"), std::string::npos)
      << got.error().message();
}

// Every list and value the decoder walks counts against one budget for the
// whole manifest, so aliases repeated in lists, in egress rules or in each
// field's default cannot make a small file decode into millions of nodes.
TEST(ManifestTest, AliasesAreCountedEverywhere) {
  auto repeat = [](int n, const std::string& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
    return out;
  };
  // The anchors: a list of 2,000 words, and a list that holds itself twice,
  // ten levels deep (about 2,000 nodes).
  std::string anchors =
      "    anchors: {type: array, examples: [&w [" + repeat(2000, "a") + "], &d0 [a, a]";
  for (int i = 1; i <= 10; ++i) {
    anchors += ", &d" + std::to_string(i) + " [*d" + std::to_string(i - 1) + ", *d" +
               std::to_string(i - 1) + "]";
  }
  anchors += "]}\n";
  // `n` schema fields, egress rules or credentials that each repeat an alias.
  auto manifest = [&](int n, const std::string& field, const std::string& rest = "") {
    std::string props;
    for (int i = 0; i < n; ++i) props += "    p" + std::to_string(i) + ": {" + field + "}\n";
    return "name: p\nversion: 1.0.0\nentry: m.py\nhost_api: 1\nconfig_schema:\n  type: object\n"
           "  properties:\n" +
           anchors + props + rest;
  };
  const struct {
    const char* name;
    std::function<std::string(int)> yaml;
  } cases[] = {
      {"enum", [&](int n) { return manifest(n, "type: string, enum: *w"); }},
      {"required", [&](int n) { return manifest(n, "type: object, required: *w"); }},
      {"default", [&](int n) { return manifest(n, "type: string, default: *d10"); }},
      {"unknown schema key", [&](int n) { return manifest(n, "type: array, examples: *d10"); }},
      {"methods",
       [&](int n) {
         return manifest(1, "type: string",
                         "egress: [" + repeat(n, "{from_config: p0, methods: *w}") + "]\n");
       }},
      {"credential kinds",
       [&](int n) {
         return manifest(1, "type: string",
                         "credentials: [" + repeat(n, "{name: c, kinds: *w}") + "]\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A few repetitions decode (whatever the checks after decoding say)...
    auto few = ParseManifest(c.yaml(2));
    EXPECT_TRUE(few || few.error().message().find("aliases") == std::string::npos)
        << few.error().message();
    // ...and 200 do not.
    const std::string doc = c.yaml(200);
    ASSERT_LT(doc.size(), 1u << 20);
    auto got = ParseManifest(doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("aliases repeated too often"), std::string::npos)
        << got.error().message();
  }
}

Manifest MustParse(const std::string& doc) {
  auto m = ParseManifest(doc);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m.value_or(Manifest{});
}

TEST(ManifestTest, ResolveEgress) {
  const Manifest m = MustParse(kFull);
  config::ValueMap settings = {{"base_url", "https://jira.example:8443/api"},
                               {"sites", {"docs.example.org", " ", 5, "Example.COM"}},
                               {"blocked", "not a list"}};
  auto got = m.ResolveEgress(settings);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].host, "jira.example:8443");
  EXPECT_EQ((*got)[0].methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ((*got)[0].path_prefixes, (std::vector<std::string>{"/api/rest/api"}));
  EXPECT_EQ((*got)[0].Label(), "jira.example:8443");
  EXPECT_EQ((*got)[1].host, "");
  ASSERT_TRUE((*got)[1].web.has_value());
  EXPECT_EQ((*got)[1].Label(), "интернет: docs.example.org, Example.COM");

  struct Case {
    config::Value base_url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"jira.example/api",
       "base_url is not a URL the plugin can be limited to: \"jira.example/api\""},
      {"https://", "base_url is not a URL the plugin can be limited to: \"https://\""},
      {"", "egress needs base_url, which is not set"},
      {5, "egress needs base_url, which is not set"},
  };
  for (const Case& c : cases) {
    settings["base_url"] = c.base_url;
    auto bad = m.ResolveEgress(settings);
    ASSERT_FALSE(bad.has_value()) << c.want;
    EXPECT_EQ(bad.error().message(), c.want);
  }
  settings["base_url"] = "https://jira.example";
  settings["blocked"] = config::Value::array({"ok.com", "bad.com:1"});
  auto bad = m.ResolveEgress(settings);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "blocked: deny list: \"bad.com:1\": a rule names a site, not a port");
}

TEST(ManifestTest, OptionalHostRuleIsDropped) {
  const std::string doc =
      "name: p\nversion: 1.0.0\nentry: m.py\nhost_api: 1\nconfig_schema:\n  type: object\n"
      "  properties:\n    url: {type: string}\n    other: {type: string}\negress:\n"
      "  - {from_config: url, optional: true}\n  - {from_config: other}\n";
  const Manifest m = MustParse(doc);
  auto got = m.ResolveEgress({{"other", "http://10.0.0.5"}, {"url", ""}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].host, "10.0.0.5");
  EXPECT_TRUE((*got)[0].path_prefixes.empty());
  auto missing = m.ResolveEgress({{"url", "http://x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "egress needs other, which is not set");
}

TEST(ManifestTest, UnderPath) {
  using V = std::vector<std::string>;
  EXPECT_EQ(underPath("", {"/a", "b"}), (V{"/a", "b"}));
  EXPECT_EQ(underPath("/", {"/a"}), (V{"/a"}));
  EXPECT_EQ(underPath("/api/", {"/rest/projects", "x"}), (V{"/api/rest/projects", "/api/x"}));
  EXPECT_EQ(underPath("/api", {}), V{});
}

TEST(ManifestTest, ResolveWebNamesTheSettingAtFault) {
  const WebRule rule{.allow_from = "a", .deny_from = "d", .types_from = "t"};
  struct Case {
    config::ValueMap settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"a", {"*.x.com"}}},
       "a: allow list: \"*.x.com\": no wildcard in the domain — subdomains are included already"},
      {{{"d", {"x.com", "https://y.com"}}},
       "d: deny list: \"https://y.com\": write the domain without a scheme (example.com, not "
       "https://example.com)"},
      {{{"t", {"json"}}},
       "t: content types: \"json\" is not a media type (text/html, application/json, text/*)"},
  };
  for (const Case& c : cases) {
    auto got = resolveWeb(rule, c.settings);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto open = resolveWeb(WebRule{}, {});
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->Label(), "интернет");
}

TEST(ManifestTest, WithDefaultsFillsTopLevelOnly) {
  const std::string doc =
      "name: p\nversion: 1.0.0\nentry: m.py\nhost_api: 1\nconfig_schema:\n  type: object\n"
      "  properties:\n    a: {type: string, default: x}\n    b: {type: integer, default: 3}\n"
      "    c: {type: boolean, default: true}\n    d: {type: string, default: y}\n"
      "    n:\n      type: object\n      properties:\n        inner: {type: string, default: z}\n";
  const Manifest m = MustParse(doc);
  const config::ValueMap in = {
      {"a", ""}, {"b", nullptr}, {"d", "kept"}, {"n", config::Value::object()}};
  const config::ValueMap out = m.WithDefaults(in);
  EXPECT_EQ(out.at("a"), "x");
  EXPECT_EQ(out.at("b"), 3);
  EXPECT_EQ(out.at("c"), true);
  EXPECT_EQ(out.at("d"), "kept");
  EXPECT_EQ(out.at("n"), config::Value::object());
  EXPECT_EQ(in.at("a"), "");  // the caller's map is unchanged
}

}  // namespace
}  // namespace bundle

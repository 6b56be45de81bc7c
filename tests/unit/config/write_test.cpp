/*
 * Tests how a Config is written back as YAML. EncodeConfig output is compared byte for byte for a
 * minimal and a full configuration, and EncodeText is checked for when a string may stay plain and
 * when it must be double-quoted. Round trips pass text through LoadLenient and EncodeConfig and
 * require equal configs and a stable second encoding. RandomConfig builds seeded configurations
 * from awkward fragments and numbers, and WithoutSecrets gives what a reader can recover, since
 * resolved tokens and passwords are not written.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/save.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "test_util.h"

namespace config {
namespace {

// Each test gets its own temporary directory from TempDirTest, so files written under the same
// name in different tests do not collide.
class WriteTest : public config_test::TempDirTest {
 protected:
  // Encodes, writes and reads back with the tolerant reader.
  Config RoundTrip(const Config& cfg) {
    // On an encode failure, the EXPECT records it and an empty Config is returned. The caller's
    // comparison then fails too, instead of reading a missing value.
    auto text = EncodeConfig(cfg);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    if (!text) return {};
    // Write returns the path of the file it created, and LoadLenient reads that path. On failure
    // the YAML text is appended, so a parse error can be matched to what was written.
    auto back = LoadLenient(Write("rt.yaml", *text));
    EXPECT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;
    return back.value_or(Config{});
  }
};

TEST_F(WriteTest, MinimalLayout) {
  Config cfg;
  cfg.middleware_url = "wss://middleware.vorn.app/nats";
  cfg.state_dir = "/var/lib/connector";
  // The resolved token is set here to show that it is left out of the output while token_env
  // stays. The empty token_file is still written, as a quoted empty string.
  cfg.providers.push_back({.kind = "github",
                           .base_url = "https://github.com",
                           .repos = {"acme/api"},
                           .token_env = "GH_TOKEN",
                           .token = "ghp_must_not_be_written"});
  PluginInstance in = config_test::JiraInstance();
  in.config["site"] = "acme";
  cfg.plugins.push_back(in);
  auto text = EncodeConfig(cfg);
  ASSERT_TRUE(text.has_value());
  // Sequence items are indented four spaces under their key, and their fields sit two spaces
  // further in. Keys appear in a fixed field order.
  EXPECT_EQ(*text,
            "middleware_url: wss://middleware.vorn.app/nats\n"
            "state_dir: /var/lib/connector\n"
            "providers:\n"
            "    - kind: github\n"
            "      base_url: https://github.com\n"
            "      repos:\n"
            "          - acme/api\n"
            "      token_env: GH_TOKEN\n"
            "      token_file: \"\"\n"
            "plugins:\n"
            "    - id: 01ARZ3NDEKTSV4RR\n"
            "      plugin: jira\n"
            "      version: 1.2.0\n"
            "      slug: jira\n"
            "      config:\n"
            "          site: acme\n");
}

TEST_F(WriteTest, FullLayout) {
  Config cfg;
  cfg.state_dir = "/s";
  PluginInstance in = config_test::JiraInstance();
  in.alias = "My Jira";
  in.slug = "my_jira";
  in.enabled = false;
  // The config values cover nesting, empty containers, an integral double, null, strings that look
  // like numbers or hold a tab, a large double and negative infinity. In the expected text, 1.0
  // keeps its decimal point, the text "1.0" is quoted, 1e21 becomes 1e+21 and minus infinity
  // becomes -.inf.
  in.config["a"] = Value::parse(R"([1, [2, 3], {"x": 1}])");
  in.config["b"] = Value::object();
  in.config["c"] = Value::array();
  in.config["d"] = 1.0;
  in.config["e"] = nullptr;
  in.config["f"] = "1.0";
  in.config["g"] = "tab\there";
  in.config["h"] = 1e21;
  in.config["i"] = -std::numeric_limits<double>::infinity();
  // Only header, name, kind and token_file of this credential reach the output. The token and
  // password values are dropped.
  in.credentials.push_back({.header = "X-Key",
                            .name = "api",
                            .kind = "header",
                            .token_file = "/t",
                            .token = "SECRET",
                            .password = "PW"});
  in.webhook = true;
  in.webhook_secret = "whs";
  cfg.plugins.push_back(in);
  cfg.webhooks.listen = "127.0.0.1:9000";
  // Unknown sections are written after the known ones and sorted by key, so alpha comes before
  // zeta. Keys inside their nested objects are sorted too, so j comes before k.
  cfg.unknown["zeta"] = Value::parse(R"([{"k": "v", "j": ["a"]}])");
  cfg.unknown["alpha"] = "x";
  auto text = EncodeConfig(cfg);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "middleware_url: \"\"\n"
            "state_dir: /s\n"
            "providers: []\n"
            "plugins:\n"
            "    - id: 01ARZ3NDEKTSV4RR\n"
            "      plugin: jira\n"
            "      version: 1.2.0\n"
            "      alias: My Jira\n"
            "      slug: my_jira\n"
            "      enabled: false\n"
            "      config:\n"
            "          a:\n"
            "              - 1\n"
            "              - - 2\n"
            "                - 3\n"
            "              - x: 1\n"
            "          b: {}\n"
            "          c: []\n"
            "          d: 1.0\n"
            "          e: null\n"
            "          f: \"1.0\"\n"
            "          g: \"tab\\there\"\n"
            "          h: 1e+21\n"
            "          i: -.inf\n"
            "      credentials:\n"
            "          - header: X-Key\n"
            "            name: api\n"
            "            kind: header\n"
            "            token_file: /t\n"
            "      webhook: true\n"
            "      webhook_secret: whs\n"
            "webhooks:\n"
            "    listen: 127.0.0.1:9000\n"
            "alpha: x\n"
            "zeta:\n"
            "    - j:\n"
            "          - a\n"
            "      k: v\n");
}

// An unknown section named like a known key would put that key twice in the file, so EncodeConfig
// returns an error instead of text.
TEST_F(WriteTest, UnknownSectionMayNotShadowAKnownKey) {
  Config cfg;
  cfg.unknown["plugins"] = "x";
  auto text = EncodeConfig(cfg);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "unknown section \"plugins\" has the name of a known key");
}

// A string stays unquoted only if it reads back as the same string. Text that would read as a
// boolean, number, null, infinity, sequence item, mapping key, comment, anchor, alias or document
// marker is double-quoted. Control characters, line separators and a byte-order mark are escaped
// inside the quotes. Note that "yes" and "0x" stay plain while "False" and "0o17" are quoted.
TEST(EncodeTextTest, PlainOnlyWhenItReadsBackAsTheSameText) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"1.2.0", "1.2.0"},
      {"https://x.example/a?b=c#d", "https://x.example/a?b=c#d"},
      {"a#b", "a#b"},
      {"a:b", "a:b"},
      {"quote\"inside", "quote\"inside"},
      {"back\\slash", "back\\slash"},
      {"Привет, мир", "Привет, мир"},
      {"0x", "0x"},
      {"yes", "yes"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"1.0", "\"1.0\""},
      {"1e5", "\"1e5\""},
      {"-7", "\"-7\""},
      {"0o17", "\"0o17\""},
      {".inf", "\".inf\""},
      {".NaN", "\".NaN\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"- x", "\"- x\""},
      {"-x", "\"-x\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"key:", "\"key:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"'single'", "\"'single'\""},
      {"\"double\"", "\"\\\"double\\\"\""},
      {"[a]", "\"[a]\""},
      {"*alias", "\"*alias\""},
      {"...", "\"...\""},
      {"line\nbreak\r\n", "\"line\\nbreak\\r\\n\""},
      {"tab\t", "\"tab\\t\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x7f", "\"\\x7f\""},
      {"\u2028", "\"\\u2028\""},
      {"\ufeffbom", "\"\\ufeffbom\""},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  // The last case shows that an invalid UTF-8 byte is not escaped but replaced by the UTF-8
  // encoding of the replacement character, left unquoted.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(EncodeText(tc.text), tc.want);
  }
}

// Each hand-written file uses forms such as flow collections, single quotes, block scalars, the
// jira section and odd keys. Each must load, re-encode, load again to an equal Config, and
// re-encode to identical text.
TEST_F(WriteTest, TrickyFilesSurviveARewrite) {
  const std::vector<std::string> files = {
      "middleware_url: wss://m.example/nats\n"
      "state_dir: /var/lib/connector\n"
      "providers:\n"
      "  - kind: github\n"
      "    base_url: https://github.com\n"
      "    repos: [acme/api, 'acme/x: y', \"# not a comment\"]\n"
      "    token_env: GH\n",

      "state_dir: 'C:\\Program Files\\connector'\n"
      "plugins:\n"
      "- plugin: \"jira\\tcloud\"\n"
      "  version: '1.10'\n"
      "  alias: \"Ünïcödé 😀 — «ёлка»\"\n"
      "  enabled: true\n"
      "  webhook: false\n"
      "  config:\n"
      "    ' lead': 'trail '\n"
      "    empty: ''\n"
      "    multi: |\n"
      "      line one\n"
      "      line two\n"
      "    folded: >\n"
      "      a\n"
      "      b\n"
      "    numbers: [0, -1, 1.5, 1e-7, 9223372036854775807, 18446744073709551615, .inf]\n"
      "    'null': ~\n"
      "    '': nothing\n"
      "    deep: {a: {b: {c: [[], {}, [[1]]]}}}\n"
      "  credentials:\n"
      "  - name: 'a: b'\n"
      "    kind: basic\n"
      "    password_env: \"#PW\"\n",

      "jira:\n"
      "  url: https://acme.atlassian.net\n"
      "  token_env: JIRA\n"
      "'...': [--- , '---']\n"
      "'-': '- '\n"
      "\"key\\nwith break\": \"value\\u0085\"\n"
      "webhooks: {host: hooks.example, listen: ':9000'}\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Both loads use the name c.yaml, so the second write replaces the first file in the same
    // directory.
    auto first = LoadLenient(Write("c.yaml", file));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto text = EncodeConfig(*first);
    ASSERT_TRUE(text.has_value());
    auto second = LoadLenient(Write("c.yaml", *text));
    ASSERT_TRUE(second.has_value()) << second.error().message() << "\n" << *text;
    // Comparing Configs rather than texts lets the writer spell values differently from the input.
    // The next check then requires the encoding itself to be stable.
    EXPECT_EQ(*second, *first) << *text;
    EXPECT_EQ(EncodeConfig(*second).value_or(""), *text) << "a rewrite is stable";
  }
}

// Builds configurations from texts that are hard to write as YAML.
class RandomConfig {
 public:
  // A given seed always yields the same sequence of configurations, so a failing seed reported by
  // RandomConfigsRoundTrip can be replayed.
  explicit RandomConfig(std::uint32_t seed) : rng_(seed) {}

  // Joins zero to four fragments, so the empty string occurs, as do mixes of quotes, colons,
  // comment marks, control characters and multi-byte characters.
  std::string Text() {
    static const std::vector<std::string> pieces = {
        "\"",     "'",      ":",    ": ", "#",    " #",   "-",   "- ",  " ",    "\t",   "\n",
        "\r",     "é",      "日本", "😀",  "true", "1.0",  "~",   "",    "null", "a",    "Z",
        "0x1F",   "[",      "]",    "{",  "}",    ",",    "&",   "*",   "!",    "|",    ">",
        "%",      "@",      "`",    "\\", "?",    ".",    "...", "---", "\x01", "\x7f", "\u0085",
        "\u2028", "\ufeff", "0",    "-1", "+1",   ".inf", "=",   "<<",  "No",   "0o7",
    };
    std::string out;
    // Int is inclusive at both ends, so Int(0, 4) draws up to four fragments and the index spans
    // the whole list.
    for (int n = Int(0, 4); n > 0; --n) out += pieces[Int(0, pieces.size() - 1)];
    return out;
  }

  // Picks one of seven scalar kinds: text, null, a boolean, a raw 64-bit engine value, an unsigned
  // value within 1000 of the 64-bit maximum, an integral double, or a scaled double.
  Value Scalar() {
    switch (Int(0, 6)) {
      case 0:
        return Text();
      case 1:
        return nullptr;
      case 2:
        return Int(0, 1) == 1;
      case 3:
        return static_cast<std::int64_t>(rng_());
      case 4:
        // Values this large do not fit in a signed 64-bit integer, so they must survive the round
        // trip as unsigned values.
        return std::numeric_limits<std::uint64_t>::max() - Int(0, 1000);
      case 5:
        // Integral doubles such as 3.0 must come back as doubles, not integers, which relies on
        // the writer keeping a decimal point, as in d: 1.0 above.
        return static_cast<double>(Int(-1000, 1000));  // integral floats
      default: {
        std::uniform_real_distribution<double> d(-1e300, 1e300);
        const double scale[] = {1, 1e-300, 1e-20, 1e10};
        // Magnitudes up to 1e300 scaled by 1e10 overflow to infinity, and scaling by 1e-300 gives
        // very small values, so both extremes are produced.
        return d(rng_) * scale[Int(0, 3)];
      }
    }
  }

  // Recursion stops at depth 3, and two times in three a scalar is returned anyway, so containers
  // stay small. Object keys come from Text, so a repeated key overwrites the earlier entry.
  Value Any(int depth) {
    if (depth >= 3 || Int(0, 2) != 0) return Scalar();
    Value v = Int(0, 1) == 0 ? Value::array() : Value::object();
    for (int n = Int(0, 3); n > 0; --n) {
      if (v.is_array()) {
        v.push_back(Any(depth + 1));
      } else {
        v[Text()] = Any(depth + 1);
      }
    }
    return v;
  }

  // Returns unset, false or true with equal chance, so the writer's handling of an omitted flag is
  // covered too.
  std::optional<bool> Flag() {
    const int n = Int(0, 2);
    return n == 2 ? std::nullopt : std::optional<bool>(n == 1);
  }

  // Provider, PluginInstance, credentials and Webhooks are filled positionally in member order, so
  // reordering those members changes which random text lands in which field.
  Config Make() {
    Config cfg;
    cfg.middleware_url = Text();
    cfg.state_dir = Text();
    for (int n = Int(0, 2); n > 0; --n) {
      Provider p{Text(), Text(), {}, Text(), Text(), Text()};
      for (int r = Int(0, 3); r > 0; --r) p.repos.push_back(Text());
      cfg.providers.push_back(p);
    }
    for (int n = Int(0, 2); n > 0; --n) {
      PluginInstance in{Text(), Text(), Text(), Text(), Text(), Text(),
                        Flag(), {},     {},     Flag(), Text()};
      for (int k = Int(0, 4); k > 0; --k) in.config[Text()] = Any(0);
      for (int c = Int(0, 2); c > 0; --c) {
        in.credentials.push_back(
            {Text(), Text(), Text(), Text(), Text(), Text(), Text(), Text(), Text(), Text()});
      }
      cfg.plugins.push_back(in);
    }
    cfg.webhooks = {Text(), Text()};
    for (int k = Int(0, 3); k > 0; --k) {
      std::string key = Text();
      if (key == "middleware_url" || key == "state_dir") continue;
      cfg.unknown[key] = Any(0);
    }
    return cfg;
  }

 private:
  // Builds a fresh uniform distribution over the inclusive range on each call, so the engine holds
  // the only state.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937_64 rng_;
};

// What a reader gets back: everything but the resolved secrets.
Config WithoutSecrets(Config cfg) {
  // Clears the fields that MinimalLayout and FullLayout show being dropped on encode. Comparing a
  // round trip with this result checks that everything else survived.
  for (Provider& p : cfg.providers) p.token.clear();
  for (PluginInstance& in : cfg.plugins) {
    for (InstanceCredential& c : in.credentials) c.token.clear(), c.password.clear();
  }
  return cfg;
}

TEST_F(WriteTest, RandomConfigsRoundTrip) {
  // A new seed is drawn each run and put in the trace, so a failure names the seed that
  // RandomConfig needs to reproduce it.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomConfig random(seed);
  for (int i = 0; i < 300; ++i) {
    const Config cfg = random.Make();
    const Config back = RoundTrip(cfg);
    // ASSERT stops at the first mismatch and prints the case number and the encoding that failed
    // to round-trip.
    ASSERT_EQ(back, WithoutSecrets(cfg)) << "case " << i << "\n" << EncodeConfig(cfg).value_or("");
  }
}

}  // namespace
}  // namespace config

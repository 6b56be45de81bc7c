/*
 * Checks the text exposition helpers one at a time. These are escaping of label values and help
 * text, formatting of sample values, and the way WriteText lays out HELP, TYPE and sample lines
 * for a list of families.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace metrics {
namespace {

// Label values escape backslash, double quote and line feed. Help escapes only backslash and line
// feed, so quotes pass through unchanged. A literal backslash-n becomes backslash-backslash-n,
// which keeps it distinct from an escaped line feed. Tabs, braces, commas and equals signs are
// never escaped.
TEST(Exposition, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\n is not a line feed", R"(\\n is not a line feed)", R"(\\n is not a line feed)"},
      {"tab\tand {braces}, = signs", "tab\tand {braces}, = signs", "tab\tand {braces}, = signs"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

// Whole numbers print without a decimal point, even past 32 bits. Very large values switch to
// exponent form, and infinities and NaN print as +Inf, -Inf and NaN.
TEST(Exposition, FormatsValues) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {12345678901, "12345678901"},
      {0.25, "0.25"},
      {0.005, "0.005"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.in), c.out) << c.in;
}

// Families are written in the given order. A sample's suffix is appended to the family name, and
// labels keep their given order. A family with no samples, such as d, still gets its HELP and TYPE
// lines.
TEST(Exposition, WritesHelpTypeAndSamplesInOrder) {
  const std::vector<FamilySnapshot> families = {
      {.name = "a_total",
       .help = "Counts\nthings.",
       .type = Type::kCounter,
       .samples = {{.labels = {{"op", "x\"y"}, {"kind", "k"}}, .value = 3}}},
      {.name = "b", .help = "A gauge.", .type = Type::kGauge, .samples = {{.value = 0.5}}},
      {.name = "c_seconds",
       .help = "Took.",
       .type = Type::kHistogram,
       .samples = {{.suffix = "_bucket", .labels = {{"le", "1"}}, .value = 1},
                   {.suffix = "_bucket", .labels = {{"le", "+Inf"}}, .value = 2},
                   {.suffix = "_sum", .value = 2.5},
                   {.suffix = "_count", .value = 2}}},
      {.name = "d", .help = "Nothing yet.", .type = Type::kCounter},
  };
  EXPECT_EQ(WriteText(families),
            "# HELP a_total Counts\\nthings.\n"
            "# TYPE a_total counter\n"
            "a_total{op=\"x\\\"y\",kind=\"k\"} 3\n"
            "# HELP b A gauge.\n"
            "# TYPE b gauge\n"
            "b 0.5\n"
            "# HELP c_seconds Took.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{le=\"1\"} 1\n"
            "c_seconds_bucket{le=\"+Inf\"} 2\n"
            "c_seconds_sum 2.5\n"
            "c_seconds_count 2\n"
            "# HELP d Nothing yet.\n"
            "# TYPE d counter\n");
}

}  // namespace
}  // namespace metrics

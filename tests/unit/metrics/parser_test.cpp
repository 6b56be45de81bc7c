// The exposition as a Prometheus text parser reads it: the prometheus_client
// package's parser, run on what the registry wrote.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "metrics/registry.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace metrics {
namespace {

using nlohmann::json;

// Writes the text to a temp file and runs the Python script named by PARSE_SCRIPT on it, which
// prints JSON. A non-zero exit fails the test. Output that does not parse yields nlohmann's
// discarded value rather than throwing.
json Parse(const std::string& text) {
  testing_support::TempDir dir;
  const std::string file = dir.Write("metrics.txt", text);
  auto parsed = testing_support::RunProgram({"/usr/bin/python3", PARSE_SCRIPT, file});
  EXPECT_EQ(parsed.exit_code, 0) << parsed.err << "\n" << text;
  return json::parse(parsed.out, nullptr, false);
}

// Printable ASCII, line feeds and a few multi-byte characters, with the
// characters the format escapes or uses as delimiters made frequent.
std::string ArbitraryValue(std::mt19937& rng) {
  // Each character is either a piece from this list or a random printable ASCII byte, with even
  // odds. The pieces are the escaped characters, delimiters, the le label name and multi-byte
  // UTF-8. n may be 0, so empty values occur too.
  static const std::vector<std::string> pieces = {"\\", "\"", "\n", "{", "}", ",", "=", " ",
                                                  "le", "ä",  "→",  "\\n", "#", "'"};
  std::string out;
  const int n = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < n; ++i) {
    if (rng() % 2 == 0) {
      out += pieces[rng() % pieces.size()];
    } else {
      out += static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7e)(rng));
    }
  }
  return out;
}

TEST(Parser, ArbitraryLabelValuesAndHelpReadBackUnchanged) {
  // A fixed seed makes every run draw the same values, so a failure can be repeated.
  std::mt19937 rng(20261216);
  Registry registry;
  auto& calls = registry.Counters<2>("connector_calls_total", "Calls \\ by \"slug\"\nand outcome.",
                                     {"slug", "outcome"});
  std::map<std::pair<std::string, std::string>, std::uint64_t> expected;
  // Two draws may produce the same pair of values. expected adds their counts, just as Inc on the
  // same counter does.
  for (int i = 0; i < 200; ++i) {
    const std::string slug = ArbitraryValue(rng), outcome = ArbitraryValue(rng);
    const std::uint64_t n = rng() % 1000;
    calls.With({slug, outcome}).Inc(n);
    expected[{slug, outcome}] += n;
  }
  const json families = Parse(WriteText(registry.Snapshot()));
  ASSERT_TRUE(families.is_array() && families.size() == 1) << families.dump();
  // The parser names a counter family without its _total suffix, while each sample keeps the full
  // name.
  EXPECT_EQ(families[0]["name"], "connector_calls");
  EXPECT_EQ(families[0]["type"], "counter");
  EXPECT_EQ(families[0]["help"], "Calls \\ by \"slug\"\nand outcome.");
  std::map<std::pair<std::string, std::string>, std::uint64_t> read;
  for (const json& sample : families[0]["samples"]) {
    EXPECT_EQ(sample[0], "connector_calls_total");
    read[{sample[1]["slug"], sample[1]["outcome"]}] = sample[2].get<std::uint64_t>();
  }
  EXPECT_EQ(read, expected);
}

TEST(Parser, HistogramsReadAsHistograms) {
  Registry registry;
  auto& took = registry.Histograms<1>("took_seconds", "Took.", {"slug"}, {0.005, 0.25, 30});
  // With bounds 0.005, 0.25 and 30, the cumulative buckets read 1, 2, 3 and 4, since 99 exceeds
  // every bound and lands only in +Inf. The sum is 0.001 + 0.1 + 0.3 + 99 = 99.401.
  for (double v : {0.001, 0.1, 0.3, 99.0}) took.With({"desk"}).Observe(v);
  registry.Gauges<0>("up", "Up.", {}).With({}).Set(1);
  const json families = Parse(WriteText(registry.Snapshot()));
  // There are two families, and took_seconds sorts before up.
  ASSERT_TRUE(families.is_array() && families.size() == 2) << families.dump();
  EXPECT_EQ(families[0]["name"], "took_seconds");
  EXPECT_EQ(families[0]["type"], "histogram");
  std::map<std::string, double> buckets;
  double count = -1, sum = -1;
  for (const json& s : families[0]["samples"]) {
    EXPECT_EQ(s[1]["slug"], "desk");
    if (s[0] == "took_seconds_bucket") buckets[s[1]["le"]] = s[2].get<double>();
    if (s[0] == "took_seconds_count") count = s[2].get<double>();
    if (s[0] == "took_seconds_sum") sum = s[2].get<double>();
  }
  EXPECT_EQ(buckets, (std::map<std::string, double>{{"0.005", 1}, {"0.25", 2}, {"30", 3}, {"+Inf", 4}}));
  EXPECT_EQ(count, 4);
  EXPECT_DOUBLE_EQ(sum, 99.401);
  EXPECT_EQ(families[1]["type"], "gauge");
  EXPECT_EQ(families[1]["samples"][0][2], 1);
}

}  // namespace
}  // namespace metrics

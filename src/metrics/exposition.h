// The Prometheus text exposition format (version 0.0.4): what a scrape of
// /metrics reads. Families are written in the order given, each with its
// "# HELP" and "# TYPE" lines and then its samples.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

enum class Type { kCounter, kGauge, kHistogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

// One line of a family: the family's name plus `suffix` ("_bucket", "_sum",
// "_count" for a histogram; empty otherwise).
struct Sample {
  std::string suffix{};
  Labels labels{};
  double value = 0;
};

struct FamilySnapshot {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<Sample> samples{};
};

// The media type a scrape is answered with.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string WriteText(const std::vector<FamilySnapshot>& families);

// A label value as it stands between double quotes: backslash, double quote
// and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: whole numbers as integers, others in their shortest exact
// form; "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace metrics

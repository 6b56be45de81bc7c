/*
 * Renders metric family snapshots as Prometheus text. Each family gets HELP and TYPE lines, then
 * one line per sample: the name plus suffix, optional braced labels, a space and the value. The
 * escaping helpers and FormatValue are also exposed on their own.
 */
#include "metrics/exposition.h"

#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace metrics {
namespace {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

// Only label values, with `quote` set, escape the double quote; HELP text leaves it as is.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

std::string FormatValue(double value) {
  // Up to 2^53 every whole number is exact; counters and byte counts read
  // better without an exponent.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= 0x1p53) {
    // Examples: 3.0 gives "3", 1e6 gives "1000000" and -0.0 gives "0". 2.5, NaN and the infinities
    // fall through to FormatFloat.
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return base::FormatFloat(value);
}

std::string WriteText(const std::vector<FamilySnapshot>& families) {
  std::string out;
  for (const FamilySnapshot& family : families) {
    out += "# HELP " + family.name + " " + EscapeHelp(family.help) + "\n";
    out += "# TYPE " + family.name + " " + std::string(TypeName(family.type)) + "\n";
    for (const Sample& sample : family.samples) {
      out += family.name;
      out += sample.suffix;
      if (!sample.labels.empty()) {
        out += '{';
        // Labels keep their given order, joined by commas with none trailing; label names are
        // written unescaped.
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += sample.labels[i].first + "=\"" + EscapeLabelValue(sample.labels[i].second) + "\"";
        }
        out += '}';
      }
      // Example: name "x", suffix "_count", labels {a: "b"} and value 2 give the line
      // x_count{a="b"} 2.
      out += ' ' + FormatValue(sample.value) + '\n';
    }
  }
  return out;
}

}  // namespace metrics

/*
 * Turns each known figure of a ProcessStats into a gauge family with one sample and no labels.
 */
#include "metrics/process_stats.h"

namespace metrics {

std::vector<FamilySnapshot> ProcessFamilies(const ProcessStats& stats) {
  std::vector<FamilySnapshot> out;
  auto add = [&out](const char* name, const char* help, const std::optional<std::uint64_t>& value) {
    // An unknown figure gives no family at all rather than a gauge of zero.
    if (!value) return;
    out.push_back({.name = name,
                   .help = help,
                   .type = Type::kGauge,
                   .samples = {{.value = static_cast<double>(*value)}}});
  };
  add("process_open_fds", "Open file descriptors.", stats.open_fds);
  add("process_resident_anon_memory_bytes", "Resident memory not backed by files, in bytes.",
      stats.resident_anon_bytes);
  add("process_resident_memory_bytes", "Resident memory in bytes.", stats.resident_bytes);
  return out;
}

}  // namespace metrics

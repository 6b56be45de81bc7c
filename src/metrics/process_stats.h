// What the process holds: memory and open descriptors, read from the
// system as a scrape asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {

struct ProcessStats {
  std::optional<std::uint64_t> resident_bytes;       // all resident memory
  std::optional<std::uint64_t> resident_anon_bytes;  // of it, not backed by files
  std::optional<std::uint64_t> open_fds;
};

// Each unknown figure is left out.
ProcessStats ReadProcessStats();

// The families of `stats`: "process_resident_memory_bytes",
// "process_resident_anon_memory_bytes" and "process_open_fds".
std::vector<FamilySnapshot> ProcessFamilies(const ProcessStats& stats);

}  // namespace metrics

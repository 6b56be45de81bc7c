// How Linux states a process's memory (internal to the metrics module, for
// its tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

// The value of a "Key:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> StatusBytes(std::string_view status, std::string_view key);

}  // namespace metrics

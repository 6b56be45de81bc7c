/*
 * Reads the current process's resident memory from the /proc/self/status text and counts its open
 * descriptors in /proc/self/fd. StatusBytes parses one "Key: N kB" line into bytes, and
 * ReadProcessStats fills each figure it could read, leaving the rest empty.
 */
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics/process_stats.h"
#include "metrics/process_stats_linux.h"

namespace metrics {

std::optional<std::uint64_t> StatusBytes(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key at once, so the key "Rss" does not match a "RssAnon:" line.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") continue;
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    std::uint64_t value = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Digits must be followed by exactly " kB"; another unit, trailing text or a value too large
    // for uint64 gives nullopt. "VmRSS:\t 2048 kB" yields 2048 * 1024 = 2097152.
    if (ec != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB") {
      return std::nullopt;
    }
    return value * 1024;
  }
  return std::nullopt;
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  std::ifstream file("/proc/self/status");
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    stats.resident_bytes = StatusBytes(text.str(), "VmRSS");
    stats.resident_anon_bytes = StatusBytes(text.str(), "RssAnon");
  }
  std::error_code ec;
  std::uint64_t fds = 0;
  // An error opening or stepping through the directory leaves open_fds unknown rather than giving
  // a partial count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // The directory's own descriptor is counted too, as it is open while read.
  if (!ec) stats.open_fds = fds > 0 ? fds - 1 : 0;
  return stats;
}

}  // namespace metrics

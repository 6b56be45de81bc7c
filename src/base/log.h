// The process-wide logger: one line per message on standard error, each
// starting with the UTC date and time "YYYY/MM/DD HH:MM:SS ".
//
// Safe for concurrent use; a line is written with one call, so lines from
// different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace base {

void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for `t`, e.g. "2026/12/15 10:45:58 ".
std::string LogPrefix(std::chrono::system_clock::time_point t);

// Sends log lines (prefix and line feed included) to `sink` instead of standard
// error; an empty function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace base

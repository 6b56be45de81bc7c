#pragma once

#include <fmt/format.h>

#include <string>

namespace cmd {

[[noreturn]] void FatalLine(const std::string& message);

// Ends a command: the message and a line feed on standard error (no log
// prefix), then exit status 1.
template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace cmd

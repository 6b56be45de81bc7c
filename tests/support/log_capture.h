// The log lines written while a LogCapture lives, gathered safely from any
// thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() {
    // The sink may run on any thread that logs, so each line is appended under mu_.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Clearing the sink before the members are destroyed keeps a later log line from reaching this
  // object.
  ~LogCapture() { base::SetLogSink({}); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller reads it without holding the lock.
    return lines_;
  }
  std::size_t CountContaining(std::string_view part) {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support

// LogRing: the newest lines a plugin wrote to its standard error.
//
// Holds at most kMaxLines lines, oldest first, kept across restarts of the
// plugin. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "base/time.h"

namespace plugin {

struct LogLine {
  base::SysTime at;  // when it was captured
  std::string text;
};

// {"at": RFC 3339 time, "text": ...}
nlohmann::json LogLineJSON(const LogLine& line);

class LogRing {
 public:
  static constexpr std::size_t kMaxLines = 200;
  // Longer lines keep their first kMaxLineBytes bytes; the rest is dropped.
  static constexpr std::size_t kMaxLineBytes = 65536;

  void Add(std::string text);
  std::vector<LogLine> Lines() const;
  // The newest line's text, or empty.
  std::string Last() const;

  // Reads `fd` line by line until it ends, adding every line that is not
  // empty once its trailing carriage returns are removed. Never stops
  // reading early, so the writer never blocks on a full pipe; once
  // `writer_gone` is requested, reads only what is left (FdSource).
  void Drain(int fd, std::stop_token writer_gone);

 private:
  mutable std::mutex mu_;
  std::deque<LogLine> lines_;
};

}  // namespace plugin

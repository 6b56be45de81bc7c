// The progress of a long download, for a person watching a terminal: one
// line rewritten in place with the bytes received so far of the bundle's
// size. Nothing shows for a download that ends within its first half second,
// and the line is rewritten at most ten times a second.
//
// Not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>

namespace cmd {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ProgressLine(std::ostream& out, Now now = Clock::now);
  ~ProgressLine();  // ends a line that was shown

  void Update(std::int64_t received, std::int64_t size);

 private:
  std::ostream& out_;
  Now now_;
  Clock::time_point start_;
  Clock::time_point shown_{};
  bool showing_ = false;
};

}  // namespace cmd

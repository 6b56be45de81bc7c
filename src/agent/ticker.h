// A periodic duty's schedule. A tick that comes due while the loop is busy
// waits for it; any further ticks missed meanwhile are merged into that one,
// so after a long job each duty runs once, not once per missed period.
//
// Not safe for concurrent use: the run loop owns its tickers.
#pragma once

#include "base/context.h"

namespace agent {

class Ticker {
 public:
  Ticker(base::Duration period, base::Clock::time_point start)
      : period_(period), next_(start + period) {}

  base::Clock::time_point Next() const { return next_; }
  bool Due(base::Clock::time_point now) const { return now >= next_; }
  // Takes the tick that is due and schedules the next one after `now`, on the
  // ticker's original rhythm.
  void Take(base::Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  base::Duration period_;
  base::Clock::time_point next_;
};

}  // namespace agent

#include "agent/ticker.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using std::chrono::seconds;

TEST(TickerTest, MissedTicksAreMergedIntoOne) {
  const auto t0 = base::Clock::time_point{};
  Ticker ticker(seconds(30), t0);
  EXPECT_FALSE(ticker.Due(t0 + seconds(29)));
  EXPECT_TRUE(ticker.Due(t0 + seconds(30)));
  ticker.Take(t0 + seconds(31));
  EXPECT_EQ(ticker.Next(), t0 + seconds(60));
  // A job held the loop for 5 minutes: one tick is due, then the rhythm goes on.
  const auto late = t0 + seconds(365);
  ASSERT_TRUE(ticker.Due(late));
  ticker.Take(late);
  EXPECT_FALSE(ticker.Due(late));
  EXPECT_EQ(ticker.Next(), t0 + seconds(390));
  // Taken exactly on a tick, the next one is a whole period later.
  ticker.Take(t0 + seconds(390));
  EXPECT_EQ(ticker.Next(), t0 + seconds(420));
}

}  // namespace
}  // namespace agent

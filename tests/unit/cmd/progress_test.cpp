/*
 * ProgressLine reports download progress on a stream by rewriting one line that starts with "\r".
 * It reads time only through an injected clock. The fixture's clock returns now_, which each test
 * moves by hand, so when a rewrite happens depends only on the steps taken.
 */
#include "cmd/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cmd {
namespace {

using namespace std::chrono_literals;

// A download watched on a clock the test moves.
class ProgressLineTest : public ::testing::Test {
 protected:
  ProgressLine::Clock::time_point now_{};
  std::ostringstream out_;
  // The lambda captures this, so every call reads the current now_ rather than a copy taken at
  // construction.
  ProgressLine::Now clock_ = [this] { return now_; };
};

// Updates before 500 ms have passed print nothing, and the destructor then adds no newline either.
TEST_F(ProgressLineTest, AShortDownloadShowsNothing) {
  {
    ProgressLine line(out_, clock_);
    now_ += 499ms;
    line.Update(10, 20);
    line.Update(20, 20);
  }
  EXPECT_EQ(out_.str(), "");
}

// The first rewrite comes at 500 ms, at 1 of 4 bytes (25%). An update 99 ms later is dropped; at
// 100 ms one is shown. The final piece shows regardless of the interval, and the destructor ends
// the line with "\n" because something was printed.
TEST_F(ProgressLineTest, ALongOneIsRewrittenAtMostTenTimesASecondAndEndsItsLine) {
  {
    ProgressLine line(out_, clock_);
    now_ += 500ms;
    line.Update(1, 4);
    now_ += 99ms;
    line.Update(2, 4);  // too soon after the last rewrite
    now_ += 1ms;
    line.Update(3, 4);
    line.Update(4, 4);  // the last piece always shows
  }
  EXPECT_EQ(out_.str(),
            "\rзагружено 1 из 4 байт (25%)"
            "\rзагружено 3 из 4 байт (75%)"
            "\rзагружено 4 из 4 байт (100%)\n");
}

// A total of zero is reported as 100% received rather than dividing by zero.
TEST_F(ProgressLineTest, AnEmptyBundleIsWhollyReceived) {
  {
    ProgressLine line(out_, clock_);
    now_ += 1s;
    line.Update(0, 0);
  }
  EXPECT_EQ(out_.str(), "\rзагружено 0 из 0 байт (100%)\n");
}

}  // namespace
}  // namespace cmd

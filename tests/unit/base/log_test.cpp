#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

namespace base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetLogSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixIsUtcDateAndTime) {
  using namespace std::chrono;
  const auto t =
      sys_days(year(2026) / 3 / 7) + hours(4) + minutes(5) + seconds(9) + milliseconds(870);
  EXPECT_EQ(LogPrefix(t), "2026/03/07 04:05:09 ");
}

TEST_F(LogTest, OneTerminatedLinePerMessage) {
  Log("connector stopped");
  Log("run: {}\n", "connector revoked — re-pair required");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines_[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d connector stopped\n)"))
      << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with(" run: connector revoked — re-pair required\n")) << lines_[1];
  EXPECT_EQ(lines_[1].find('\n'), lines_[1].size() - 1);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 100; ++i) Log("writer {} line {}", t, i);
      });
    }
  }
  ASSERT_EQ(lines_.size(), 400u);
  for (const auto& line : lines_) {
    EXPECT_TRUE(RE2::FullMatch(line, R"(\S+ \S+ writer \d line \d+\n)")) << line;
  }
}

}  // namespace
}  // namespace base

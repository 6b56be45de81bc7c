/*
 * These tests cover decodeLog, which reads a JSON answer holding a "lines" list into entries with
 * a wall-clock time (clock) and a text. The tests cover how each line's time becomes a clock
 * string, the accepted empty forms, and the exact messages for answers of the wrong shape.
 */
#include "cmd/instance_log.h"

#include <gtest/gtest.h>

namespace cmd::instance {
namespace {

// Each clock is HH:MM:SS in the line's own offset, not converted to a common zone: 23:59:59+03:00
// stays 23:59:59. Fractional seconds are dropped. A missing text becomes "", and unknown fields
// are ignored.
TEST(InstanceLogTest, LinesKeepTheClockOfTheirOwnOffset) {
  auto lines = decodeLog(
      R"({"lines": [{"at": "2026-12-16T12:03:04.5Z", "text": "started"},)"
      R"( {"at": "2026-12-16T23:59:59+03:00", "text": "<tool> & more", "extra": 1},)"
      R"( {"at": "2026-12-17T00:00:00-05:30"}], "other": true})");
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].clock, "12:03:04");
  EXPECT_EQ((*lines)[0].text, "started");
  EXPECT_EQ((*lines)[1].clock, "23:59:59");
  EXPECT_EQ((*lines)[1].text, "<tool> & more");
  EXPECT_EQ((*lines)[2].clock, "00:00:00");
  EXPECT_EQ((*lines)[2].text, "");
  // An empty list, a null list and a missing key all decode to no lines rather than an error.
  for (const char* none : {R"({"lines": []})", R"({"lines": null})", "{}"}) {
    auto empty = decodeLog(none);
    ASSERT_TRUE(empty.has_value()) << none;
    EXPECT_TRUE(empty->empty()) << none;
  }
}

TEST(InstanceLogTest, AnswersThatAreNotALogAreRefused) {
  struct Case {
    std::string body, error;
  };
  // A missing "at", a non-string text or a non-object line gives one shared message. All messages
  // start with "decode log:".
  const std::vector<Case> cases = {
      {"[]", "decode log: the answer is not an object"},
      {R"({"lines": {}})", "decode log: lines is not a list"},
      {R"({"lines": [1]})", R"(decode log: a line is not {"at": <time>, "text": <text>})"},
      {R"({"lines": [{"text": "x"}]})", R"(decode log: a line is not {"at": <time>, "text": <text>})"},
      {R"({"lines": [{"at": "2026-12-16T12:03:04Z", "text": 5}]})",
       R"(decode log: a line is not {"at": <time>, "text": <text>})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto lines = decodeLog(c.body);
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().message(), c.error);
  }
  // The admin server's refusal is plain text; a time that is not one.
  for (const char* body : {"unauthorized — open the URL the connector printed on start\n",
                           R"({"lines": [{"at": "12:03:04", "text": "x"}]})"}) {
    auto lines = decodeLog(body);
    ASSERT_FALSE(lines.has_value()) << body;
    EXPECT_FALSE(lines.error().message().empty());
  }
}

}  // namespace
}  // namespace cmd::instance

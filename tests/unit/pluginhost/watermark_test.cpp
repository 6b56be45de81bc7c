/*
 * Tests the per-instance watermark file kept under the state directory at
 * instances/<id>/watermark. Seeding writes the current UTC time only when the file is missing, and
 * saving replaces whatever sits at that path. Loading returns the stored text, falling back to the
 * current time only when the file is missing or its text is not a readable timestamp.
 * highWatermark is a pure function that works out how far the stored watermark can advance after a
 * batch of events, each marked as handled or not.
 */
#include "pluginhost/watermark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/time.h"
#include "support/temp_dir.h"

namespace pluginhost {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(WatermarkTest, SeedWritesNowOnceAndNeverResets) {
  TempDir state;
  const auto before = std::chrono::system_clock::now();
  seedInstanceWatermark(state.path(), "I1");
  const std::string path = instanceWatermarkPath(state.path(), "I1");
  EXPECT_EQ(path, state.path() + "/instances/I1/watermark");
  const std::string seeded = base::ReadFile(path).value();
  const auto at = base::ParseRFC3339(seeded);
  ASSERT_TRUE(at.has_value()) << seeded;
  // Before is floored to whole seconds because the seeded text may carry no fraction, so an
  // unfloored bound could sit slightly after it.
  EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_TRUE(seeded.ends_with("Z"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The instance directory created for the file is 0700, next to the file's own 0600.
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A saved value, offset included, must survive a later seed untouched, so seeding never resets a
  // watermark that is already there.
  saveInstanceWatermark(state.path(), "I1", "2026-01-02T03:04:05+03:00");
  seedInstanceWatermark(state.path(), "I1");
  EXPECT_EQ(base::ReadFile(path).value(), "2026-01-02T03:04:05+03:00");
}

// The instance directory belongs to the plugin's user: what it plants at the
// watermark's name is replaced, never followed or waited on.
TEST(WatermarkTest, SaveReplacesWhatThePluginPlanted) {
  TempDir state;
  const std::string dir = state.File("instances/I1");
  fs::create_directories(dir);
  const std::string target = state.Write("precious", "keep me");
  const std::string path = instanceWatermarkPath(state.path(), "I1");
  // A symlink to a real file, a FIFO that would block an open for writing until a reader appeared,
  // and a symlink to a path that does not exist.
  for (const std::string kind : {"link", "fifo", "dangling link"}) {
    SCOPED_TRACE(kind);
    fs::remove(path);
    if (kind == "link") fs::create_symlink(target, path);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    if (kind == "dangling link") fs::create_symlink(state.File("nowhere"), path);
    saveInstanceWatermark(state.path(), "I1", "2026-01-01T00:00:00Z");
    // Reading with kRefuse fails on a symlink, so success shows a plain file now holds the new
    // text.
    EXPECT_EQ(base::ReadFile(path, 4096, base::FinalLink::kRefuse).value(), "2026-01-01T00:00:00Z");
    EXPECT_EQ(base::ReadFile(target).value(), "keep me");
    // The dangling link's target was not created by the save.
    EXPECT_FALSE(fs::exists(state.File("nowhere")));
  }
  // The watermark is the only entry, so the saves left no temporary files in the instance
  // directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(WatermarkTest, LoadKeepsWhatItReadsAndFallsBackToNowOnlyForMissingOrForeignText) {
  TempDir state;
  const std::string path = instanceWatermarkPath(state.path(), "I1");
  // Accepts any text that parses as RFC 3339 and lies within five seconds of the moment of the
  // check.
  auto is_now = [](const std::string& text) {
    const auto at = base::ParseRFC3339(text);
    return at && std::chrono::abs(*at - std::chrono::system_clock::now()) < std::chrono::seconds(5);
  };
  // No file at all: the current time, in UTC.
  auto missing = loadInstanceWatermark(state.path(), "I1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(is_now(*missing)) << *missing;
  EXPECT_TRUE(missing->ends_with("Z"));

  struct Case {
    std::string content;
    std::string want;  // empty: the current time
  };
  // Surrounding whitespace is trimmed, lowercase t and z are accepted and returned as written, and
  // an impossible month 13 counts as unreadable, like free text or an empty file.
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05+03:00", "2026-01-02T03:04:05+03:00"},
      {"  2026-01-02T03:04:05.123456789Z\n", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02t03:04:05z", "2026-01-02t03:04:05z"},
      {"yesterday", ""},
      {"", ""},
      {"2026-13-02T03:04:05Z", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.content);
    saveInstanceWatermark(state.path(), "I1", tc.content);
    auto got = loadInstanceWatermark(state.path(), "I1");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (tc.want.empty()) {
      EXPECT_TRUE(is_now(*got)) << *got;
    } else {
      EXPECT_EQ(*got, tc.want);
    }
  }

  // Anything else that keeps the file from being read is an error, not a
  // reason to jump to now: a link the plugin planted, a directory.
  fs::remove(path);
  // The symlink points at a file holding a valid timestamp, so the failure comes from the link
  // itself and not from its content.
  fs::create_symlink(state.Write("elsewhere", "2020-01-01T00:00:00Z"), path);
  EXPECT_FALSE(loadInstanceWatermark(state.path(), "I1").has_value());
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(loadInstanceWatermark(state.path(), "I1").has_value());
}

TEST(WatermarkTest, HighWatermarkStopsBeforeTheEarliestEventStillToCome) {
  // Each case feeds a loaded watermark and events in arrival order; a step's text is the event
  // time and its flag tells whether that event was handled.
  struct Case {
    std::string name;
    std::string loaded;
    std::vector<WatermarkStep> steps;
    std::string want;
  };
  const std::string w = "2026-03-01T10:00:00Z";
  // The result is the latest handled time strictly before the earliest unhandled one, taken over
  // the whole batch whatever the order. With handled 10:00:01, unhandled 10:00:03 and 10:00:02,
  // the bound is 10:00:02, so only 10:00:01 qualifies. A moved watermark is written in UTC with Z
  // and keeps its fraction, while an unmoved one returns the loaded text verbatim, offset and all.
  // An unreadable handled time is ignored, but an unreadable unhandled time blocks any advance.
  const std::vector<Case> cases = {
      {"all dealt with", w,
       {{"2026-03-01T10:00:01Z", true}, {"2026-03-01T10:00:03Z", true}, {"2026-03-01T10:00:02Z", true}},
       "2026-03-01T10:00:03Z"},
      {"second not forwarded", w,
       {{"2026-03-01T10:00:01Z", true}, {"2026-03-01T10:00:03Z", false}, {"2026-03-01T10:00:02Z", false}},
       "2026-03-01T10:00:01Z"},
      {"a later event forwarded before an earlier one that failed", w,
       {{"2026-03-01T10:00:05Z", true}, {"2026-03-01T10:00:02Z", false}}, w},
      {"a forwarded event after the failure, earlier than it", w,
       {{"2026-03-01T10:00:04Z", false}, {"2026-03-01T10:00:03Z", true}}, "2026-03-01T10:00:03Z"},
      {"an event at the very time of one still to come does not move it", w,
       {{"2026-03-01T10:00:02Z", true}, {"2026-03-01T10:00:02Z", false}}, w},
      {"offsets compare as instants: 09:00-05:00 is 14:00 UTC", w,
       {{"2026-03-01T09:00:00-05:00", true}}, "2026-03-01T14:00:00Z"},
      {"and 12:00+05:00 is 07:00 UTC, before the watermark", w,
       {{"2026-03-01T12:00:00+05:00", true}}, w},
      {"fractions", w, {{"2026-03-01T10:00:00.25Z", true}}, "2026-03-01T10:00:00.25Z"},
      {"nothing new keeps the loaded text", "2026-03-01T13:00:00+03:00",
       {{"2026-03-01T09:59:00Z", true}}, "2026-03-01T13:00:00+03:00"},
      {"no events", w, {}, w},
      {"a handled event whose time cannot be read moves nothing", w, {{"soon", true}}, w},
      {"an unhandled event whose time cannot be read holds everything", w,
       {{"2026-03-01T10:00:09Z", true}, {"", false}}, w},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(highWatermark(tc.loaded, tc.steps), tc.want);
  }
}

}  // namespace
}  // namespace pluginhost

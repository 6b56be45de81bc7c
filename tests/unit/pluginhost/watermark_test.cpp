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
  EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_TRUE(seeded.ends_with("Z"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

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
  for (const std::string kind : {"link", "fifo", "dangling link"}) {
    SCOPED_TRACE(kind);
    fs::remove(path);
    if (kind == "link") fs::create_symlink(target, path);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    if (kind == "dangling link") fs::create_symlink(state.File("nowhere"), path);
    saveInstanceWatermark(state.path(), "I1", "2026-01-01T00:00:00Z");
    EXPECT_EQ(base::ReadFile(path, 4096, base::FinalLink::kRefuse).value(), "2026-01-01T00:00:00Z");
    EXPECT_EQ(base::ReadFile(target).value(), "keep me");
    EXPECT_FALSE(fs::exists(state.File("nowhere")));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pluginhost

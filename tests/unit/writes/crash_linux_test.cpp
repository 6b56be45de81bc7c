// A writer killed at any point leaves the old file or the new one: never an
// empty or half-written file, never a pair of files from two writes, never
// something that stops the next write. Each writer runs in a child process
// that is killed with SIGKILL as it enters its first file-changing system
// call, then its second, and so on until a run completes.
#include <gtest/gtest.h>

#include "support/kill_points_linux.h"
#include "support/temp_dir.h"
#include "writers.h"

namespace writes_test {
namespace {

using testing_support::RunKilledAt;
using testing_support::TempDir;

// More kill points than any writer here has; reaching it means a writer
// never finished.
constexpr int kMaxKillPoints = 2000;

TEST(CrashTest, AWriterKilledAtAnyPointLeavesTheOldOrTheNewFile) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir reference;
    w.write_old(reference.path());
    const std::string old_state = w.read(reference.path());
    ASSERT_TRUE(w.write_new(reference.path()));
    const std::string new_state = w.read(reference.path());
    ASSERT_NE(old_state, new_state);

    int n = 1;
    for (; n <= kMaxKillPoints; ++n) {
      TempDir dir;
      w.write_old(dir.path());
      const auto run = RunKilledAt([&] { return w.write_new(dir.path()); }, n);
      const std::string left = w.read(dir.path());
      if (!run.killed) {
        EXPECT_TRUE(run.succeeded);
        EXPECT_EQ(left, new_state);
        break;
      }
      SCOPED_TRACE("killed entering " + run.at + ", file-changing call #" + std::to_string(n));
      EXPECT_TRUE(left == old_state || left == new_state) << "a reader finds:\n" << left;
      EXPECT_TRUE(w.write_new(dir.path())) << "the next write failed";
      EXPECT_EQ(w.read(dir.path()), new_state);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_LE(n, kMaxKillPoints);
    // Every writer makes several system calls; one that made none would
    // mean the tracing saw nothing.
    EXPECT_GT(n, 3);
  }
}

}  // namespace
}  // namespace writes_test

// Atomic file replacement on a file system that fills up (a small tmpfs): the
// write fails with the system's reason, the old file stays as it was, no
// temporary file is left behind, and the next write succeeds once there is
// room again. Every file the connector keeps is written this way.
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/small_disk_linux.h"

namespace base {
namespace {

using testing_support::SmallDisk;

TEST(FullDiskTest, AFailedReplaceKeepsTheOldFileAndLeavesNothingBehind) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
  const std::string path = disk.File("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "{\"old\": true}", 0600));
  disk.Fill();

  const std::string bigger(16 * 1024, 'n');
  auto full = WriteFileAtomic(path, bigger, 0600);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("no space left on device"), std::string::npos) << full.error().message();
  EXPECT_EQ(ReadFile(path).value_or(""), "{\"old\": true}");
  EXPECT_EQ(disk.Names(), (std::vector<std::string>{"filler", "state.json"}))
      << "a temporary file was left behind";

  disk.Free();
  ASSERT_TRUE(WriteFileAtomic(path, bigger, 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), bigger);
}

}  // namespace
}  // namespace base

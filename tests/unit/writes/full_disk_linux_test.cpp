// Each file the connector keeps, replaced on a disk that is full: the write
// fails, a reader still finds the old file, and the same write succeeds once
// there is room again.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/small_disk_linux.h"
#include "writers.h"

namespace writes_test {
namespace {

TEST(FullDiskTest, AFailedWriteKeepsTheOldFileAndTheNextOneSucceeds) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    testing_support::SmallDisk disk("256k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
    const std::string dir = disk.File("state");
    std::filesystem::create_directory(dir);
    w.write_old(dir);
    const std::string old_state = w.read(dir);
    disk.Fill();
    EXPECT_FALSE(w.write_new(dir));
    EXPECT_EQ(w.read(dir), old_state);
    disk.Free();
    EXPECT_TRUE(w.write_new(dir));
    EXPECT_NE(w.read(dir), old_state);
  }
}

}  // namespace
}  // namespace writes_test

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/random.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using testing_support::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FilesTest, ReadMissingFileIsRecognisable) {
  TempDir dir;
  auto r = ReadFile(dir.File("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.File("nope") + ": no such file or directory");
  EXPECT_TRUE(r.error().Wrap("read config").Is(kNotExist));
}

TEST(FilesTest, ReadDirectoryFailsWithoutNotExist) {
  TempDir dir;
  auto r = ReadFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(r.error().Is(kNotExist));
}

TEST(FilesTest, ReadEnforcesSizeCap) {
  TempDir dir;
  const auto path = dir.Write("big", std::string(1000, 'x'));
  EXPECT_EQ(ReadFile(path, 1000).value().size(), 1000u);
  auto r = ReadFile(path, 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + path + ": file is larger than 999 bytes");
}

TEST(FilesTest, AtomicWriteSetsModeAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.Write("cfg", "old");
  ::chmod(path.c_str(), 0644);
  // A stale temporary from an earlier failed write is replaced, not appended to.
  dir.Write("cfg.tmp", "stale stale stale");
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(FilesTest, AtomicWriteIntoMissingDirectoryFails) {
  TempDir dir;
  auto r = WriteFileAtomic(dir.File("no/such/cfg"), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "open " + dir.File("no/such/cfg.tmp") + ": no such file or directory");
}

TEST(FilesTest, FailedRenameRemovesTemporary) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("target/inside"));
  const auto tmp = dir.Write("t.tmp", "x");
  auto r = RenameOver(tmp, dir.File("target"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename " + tmp + " " + dir.File("target") + ": "),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(RandomTest, BytesDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace base

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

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

TEST(FilesTest, ReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file claims a gigabyte without taking the disk: refused unread.
  const std::string huge = dir.Write("huge", "");
  ASSERT_EQ(::truncate(huge.c_str(), 1 << 30), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(dir.Write("real", "data").c_str(), link.c_str()), 0);
  struct Case {
    std::string path, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"/dev/zero", "read /dev/zero: not a regular file"},
           {fifo, "read " + fifo + ": not a regular file"},
           {huge, "read " + huge + ": file is larger than 65536 bytes"},
       }) {
    SCOPED_TRACE(tc.path);
    auto r = ReadFile(tc.path, 65536);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  EXPECT_EQ(ReadFile(link).value(), "data");
}

// In a directory another user controls, a planted link is refused, not read.
TEST(FilesTest, ReadCanRefuseALinkInTheLastComponent) {
  TempDir dir;
  const std::string link = dir.File("watermark");
  ASSERT_EQ(::symlink(dir.Write("secret", "data").c_str(), link.c_str()), 0);
  auto refused = ReadFile(link, 4096, FinalLink::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir.File("secret"), 4096, FinalLink::kRefuse).value(), "data");
}

TEST(FilesTest, ConcurrentAtomicWritersNeverMixTheirBytes) {
  TempDir dir;
  const std::string path = dir.File("state.json");
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'i'; ++c) contents.push_back(std::string(200000, c));
  {
    std::vector<std::jthread> writers;
    for (const std::string& content : contents) {
      writers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFileAtomic(path, content, 0600));
      });
    }
  }
  const std::string final_content = ReadFile(path).value();
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FilesTest, AtomicWriteSetsModeAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.Write("cfg", "old");
  ::chmod(path.c_str(), 0644);
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FilesTest, AtomicWriteIntoMissingDirectoryFails) {
  TempDir dir;
  auto r = WriteFileAtomic(dir.File("no/such/cfg"), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open " + dir.File("no/such/cfg.tmp.")));
  EXPECT_TRUE(r.error().message().ends_with(": no such file or directory"));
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

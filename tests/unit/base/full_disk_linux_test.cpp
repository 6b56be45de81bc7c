// Atomic file replacement on a file system that fills up (a small tmpfs): the
// write fails with the system's reason, the old file stays as it was, no
// temporary file is left behind, and the next write succeeds once there is
// room again. Every file the connector keeps is written this way.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // Fills what is left of the file system with one file.
  void Fill() const {
    std::ofstream filler(File("filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  void Free() const { fs::remove(File("filler")); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  testing_support::TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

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

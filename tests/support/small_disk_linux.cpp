/*
 * Mounts a size-limited tmpfs over its own TempDir so tests can run out of space. Fill writes
 * blocks until one fails, Free deletes that file, and the destructor detaches the mount before the
 * TempDir member removes its tree.
 */
#include "support/small_disk_linux.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testing_support {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const std::string& size) {
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::Fill() const {
  std::ofstream filler(File("filler"), std::ios::binary);
  const std::string block(4096, 'f');
  // Flushing each 4096-byte block makes a full file system fail on that block, not on a later
  // buffered write, and the loop stops at the first failure.
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
  }
}

void SmallDisk::Free() const { fs::remove(File("filler")); }

std::vector<std::string> SmallDisk::Names() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

}  // namespace testing_support

// A small tmpfs mounted on a fresh temporary directory, for tests of what
// happens when the disk fills up. Mounting needs CAP_SYS_ADMIN; without it
// mounted() is false and why() says what the system answered.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size = "64k");
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // Fills what is left of the file system with the file "filler".
  void Fill() const;
  // Removes the filler.
  void Free() const;
  // The names in the top directory, sorted.
  std::vector<std::string> Names() const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace testing_support

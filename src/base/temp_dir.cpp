/*
 * Makes the folder with MakeTempDir; the destructor removes its tree unless the object was moved
 * from.
 */
#include "base/temp_dir.h"

#include "base/files.h"

namespace base {

Result<TempDir> TempDir::Create(const std::string& prefix) {
  return TempDir(TRY(MakeTempDir(prefix)));
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

}  // namespace base

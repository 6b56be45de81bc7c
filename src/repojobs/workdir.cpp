/*
 * Builds WorkDir on base::MakeTempDir, and its destructor removes the tree unless a move left the
 * path empty.
 */
#include "repojobs/workdir.h"

#include "base/files.h"

namespace repojobs {

base::Result<WorkDir> WorkDir::Create(const std::string& prefix) {
  return WorkDir(TRY(base::MakeTempDir(prefix)));
}

WorkDir::~WorkDir() {
  if (!path_.empty()) base::RemoveTree(path_);
}

}  // namespace repojobs

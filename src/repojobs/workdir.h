// A job's temporary directory under the system's temporary directory.
#pragma once

#include <string>

#include "base/error.h"

namespace repojobs {

// Removed with everything in it when the object dies.
class WorkDir {
 public:
  // `prefix` + a random suffix, its owner's alone.
  static base::Result<WorkDir> Create(const std::string& prefix);
  WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();

  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace repojobs

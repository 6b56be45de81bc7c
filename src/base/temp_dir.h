// A private folder under the system's temporary folder: a job's clone, a
// verification's unpacked bundles.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Removed with everything in it when the object dies.
class TempDir {
 public:
  // `prefix` + a random suffix, its owner's alone.
  static Result<TempDir> Create(const std::string& prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace base

/*
 * Makes a directory with a "connector-test-" prefix when built and removes the whole tree when
 * destroyed; File only joins a name onto that path.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"

namespace testing_support {

TempDir::TempDir() {
  auto made = base::MakeTempDir("connector-test-");
  // A failed make marks the test failed but lets it go on, with an empty path.
  if (!made) ADD_FAILURE() << made.error().message();
  path_ = made.value_or("");
}

TempDir::~TempDir() {
  base::RemoveTree(path_);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string path = File(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace testing_support

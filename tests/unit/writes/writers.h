// Every file the connector keeps, each with a way to write it from an old
// content to a new one and to read back what a reader would find. The crash
// and full-disk tests run the same writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace writes_test {

struct Writer {
  std::string name;
  // Brings the empty directory `dir` to the old state.
  std::function<void(const std::string& dir)> write_old;
  // Replaces it with the new state; false when the write failed.
  std::function<bool(const std::string& dir)> write_new;
  // What a reader of the file (or files) finds now.
  std::function<std::string(const std::string& dir)> read;
};

std::vector<Writer> Writers();

}  // namespace writes_test

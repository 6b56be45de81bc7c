/*
 * Helpers for files in a plugin instance directory. WriteFileFor writes a sibling .new file, sets
 * mode 0644 and renames it over the path, so readers see either the old or the new text whole.
 * ReadLines parses each non-empty line as JSON.
 */
#include "plugin_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace pluginhost_test {

void WriteFileFor(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::trunc) << text;
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

std::vector<nlohmann::json> ReadLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace pluginhost_test

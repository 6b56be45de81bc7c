// Shared helpers for the config tests: a temporary directory per test and
// environment variables restored when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace config_test {

// A valid, enabled instance of the jira plugin with nothing optional set.
inline config::PluginInstance JiraInstance() {
  config::PluginInstance in;
  in.id = "01ARZ3NDEKTSV4RR";
  in.plugin = "jira";
  in.version = "1.2.0";
  in.slug = "jira";
  return in;
}

class TempDirTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      const auto& [name, old] = *it;
      testing_support::SetEnvVar(name, old);
    }
  }

 public:
  std::string Path(const std::string& name) const { return temp_.File(name); }
  std::string Write(const std::string& name, const std::string& content) const {
    return temp_.Write(name, content);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sets (or, with nullopt, unsets) a variable until the test ends.
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    testing_support::SetEnvVar(name, value);
  }

  testing_support::TempDir temp_;
  const std::string& dir_ = temp_.path();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace config_test

// Real repositories behind the test git host (githost.py with git http-backend).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace repojobs_test {

inline constexpr char kHostToken[] = "tok-Secret-4711";

// Runs git in `dir` for the test; fails the test when git fails.
std::string Git(const std::string& dir, const std::vector<std::string>& args);

class GitHost {
 public:
  // `delay_seconds` holds every git request that long.
  explicit GitHost(double delay_seconds = 0);
  const std::string& base() const { return base_; }
  // The bare repository served as <base>/<path>.git.
  std::string Bare(const std::string& path) const { return root_.File(path + ".git"); }
  // A bare repository "acme/api" with branches main and dev, tags v1 and
  // v2, and `filler_bytes` of random data in one file on main.
  void CreateRepo(std::size_t filler_bytes = 0) const;
  nlohmann::json Requests() const;

 private:
  testing_support::TempDir root_, work_;
  std::unique_ptr<testing_support::Child> host_;
  std::string base_;
};

// Whether any process's command line holds `text`.
bool AnyCmdlineHolds(const std::string& text);

}  // namespace repojobs_test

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

struct GitHostOptions {
  // The host family whose repository paths and git credentials it takes.
  std::string kind = "gitea";
  // The path the host is served under ("/gitlab"); part of base().
  std::string prefix{};
  // Holds every git request that long.
  double delay_seconds = 0;
  // Refusals, REST errors and hooks repeat the credentials received.
  bool echo_credentials = false;
  // The token the host takes.
  std::string token = kHostToken;
};

class GitHost {
 public:
  explicit GitHost(GitHostOptions options = {});
  // http://127.0.0.1:<port> and the prefix.
  const std::string& base() const { return base_; }
  // The bare repository of `path` ("acme/api", or "ACME/api" for project
  // ACME of bitbucket-server).
  std::string Bare(const std::string& path) const { return root_.File(path + ".git"); }
  // A bare repository `path` with branches main and dev, tags v1 and v2, and
  // `filler_bytes` of random data in one file on main.
  void CreateRepo(std::size_t filler_bytes = 0, const std::string& path = "acme/api") const;
  // A bare repository `path` without a single commit.
  void CreateEmptyRepo(const std::string& path) const;
  // Every request the host received, git's included, oldest first.
  nlohmann::json Requests() const;

 private:
  testing_support::TempDir root_, work_;
  std::unique_ptr<testing_support::Child> host_;
  std::string root_url_, base_;
};

// Whether any process's command line holds `text`.
bool AnyCmdlineHolds(const std::string& text);

}  // namespace repojobs_test

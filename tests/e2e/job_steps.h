// Steps that the end-to-end tests of repository jobs share: a branch made the
// way the middleware would hand it back for publishing, and waiting for a
// job's result at the development middleware.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "git_fixture.h"
#include "middleware.h"
#include "support/temp_dir.h"

namespace e2e_jobs {

// Clones `repo` into scratch/w, commits one file on a new `branch` there and
// returns a bundle of that branch; the clone stays for the test to compare.
inline std::string BranchBundle(const testing_support::TempDir& scratch, const repojobs_test::GitHost& host,
                                const std::string& repo, const std::string& branch) {
  using repojobs_test::Git;
  const std::string work = scratch.File("w");
  Git(scratch.path(), {"clone", "-q", host.Bare(repo), work});
  Git(work, {"checkout", "-q", "-b", branch});
  scratch.Write("w/change.txt", "from the middleware\n");
  Git(work, {"add", "."});
  Git(work, {"commit", "-q", "-m", branch});
  Git(work, {"bundle", "create", "-q", scratch.File("publish.bundle"), branch});
  return base::ReadFile(scratch.File("publish.bundle")).value();
}

// The result the middleware received for `job_id`, within 60 s.
inline std::optional<nlohmann::json> AwaitJobResult(const devmiddleware::Middleware& mw, const std::string& job_id) {
  for (int i = 0; i < 600; ++i) {
    for (const auto& r : mw.PayloadsFor("connector_job_result")) {
      if (r.value("job_id", "") == job_id) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace e2e_jobs

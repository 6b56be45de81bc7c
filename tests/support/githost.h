// githost.py (tests/fixtures/githost), the git hosts' REST APIs, started for
// a test with one accepted token and stopped with the object.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace testing_support {

class GitHost {
 public:
  // Keeps its port file in `dir`; waits until the host listens. `options`
  // are more of githost.py's options ("--no-repos").
  GitHost(const TempDir& dir, const std::string& token, std::vector<std::string> options = {});

  // http://127.0.0.1:<port>, the base URL of every host family it plays.
  const std::string& base() const { return base_; }

 private:
  std::string port_file_;
  Child child_;
  std::string base_;
};

}  // namespace testing_support

// Runs one program to its end with captured output: the jobs' `git` runs, an
// interpreter asked its version.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct ChildOutcome {
  int exit_code = -1;  // -1 when a signal ended the program
  int signal = 0;
  std::string out;  // at most the capture limit; the rest is read and dropped
  std::string err;
};

struct ChildSpec {
  std::vector<std::string> argv;          // argv[0] is looked up on the search path
  std::string dir;                        // working directory; empty: the caller's
  std::map<std::string, std::string> env; // added to (or replacing) the caller's environment
  std::size_t capture_limit = 1 << 20;    // per stream
};

// Starts the program in a process group of its own and waits for it. When
// `ctx` ends first the whole group is killed (so helpers such as
// git-remote-http go too) and reaped before this returns. Standard input is
// /dev/null. The error is only for a program that could not be started;
// a program that failed is an outcome.
base::Result<ChildOutcome> RunChild(const base::Context& ctx, const ChildSpec& spec);

// "exit status N" or "signal: <name>", the wording of a failed run.
std::string DescribeExit(const ChildOutcome& outcome);

}  // namespace base

// Crash points of a piece of work. The work runs in a child process traced
// with ptrace, which is killed with SIGKILL as it enters its n-th system call
// that can change a file (an open, a write, a sync, a close, a rename, an
// unlink, a chmod, a mkdir...): with n = 1, 2, ... until the work ends on its
// own, the work is cut at every point where a crash could leave something
// behind on disk.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

struct KillRun {
  // Killed at the n-th call; otherwise the work ended before it had one.
  bool killed = false;
  // The system call the child was entering when it was killed.
  std::string at;
  // Whether the work returned true, when it ended on its own.
  bool succeeded = false;
};

// Forks, runs `work` in the traced child and kills the child as it enters
// its `n`-th file-changing system call (n >= 1). `work` runs in the child
// only: it must not use test assertions, and what it changes in memory is
// lost.
KillRun RunKilledAt(const std::function<bool()>& work, int n);

}  // namespace testing_support

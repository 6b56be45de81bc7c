// Plugin processes: starting a child with pipes, optionally under its own
// user, and stopping it with a grace period.
//
// Every child leads its own process group, and every signal the connector
// sends goes to the whole group, so a plugin's own children end with it; when
// the child itself exits, what is left of its group is killed. A child
// inherits no descriptors but its three pipes. A child started under another
// user runs with no supplementary groups and no capabilities, cannot gain
// privileges (no_new_privs), and when it ends every process of that user
// ends with it, also one that left the process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "plugin/privilege.h"

namespace plugin {

// The isolation refusal, recognised through any wraps.
inline constexpr base::Sentinel kCannotIsolate{"cannot run plugins isolated"};

// What to launch.
struct Spec {
  std::string path;               // a name without '/' is looked up on PATH
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working directory; empty keeps the connector's
  // The child's complete environment; nullopt inherits the connector's.
  std::optional<std::vector<std::string>> env;
  uint32_t uid = 0;  // 0: no change of user
  uint32_t gid = 0;  // goes with uid
};

class Process;

// Starts plugin processes. A plain value; Start is safe for concurrent use.
struct Starter {
  Privilege priv;
  base::Duration grace_duration{};  // how long Stop waits; zero means 5 s

  // Starts `spec` with its standard streams on pipes. The child is killed
  // when `ctx` ends. Errors: the isolation refusal "cannot run plugins
  // isolated: <reason>" (nothing is started), "stdin: ...", "stdout: ...",
  // "stderr: ..." for pipes, "start <path>: ..." when the child cannot run.
  // On Windows every start is refused with the isolation error: no plugin
  // runs there.
  base::Result<std::unique_ptr<Process>> Start(const base::Context& ctx, const Spec& spec) const;

  // The isolation refusal for this starter's privilege.
  base::Error IsolationRefusal() const;
};

// A started child, owned by whoever started it. Its exit is watched from
// the start: the child is reaped as soon as it exits, whether or not Stop was
// called. Stop, Wait, Exited and OutputHeldOpen are safe for concurrent use;
// the descriptors stay valid until destruction. Destroying a Process that
// was not stopped kills its group and reaps it.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }  // -1 once Stop closed it
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }

  // Closes the child's input, asks its group to end (SIGTERM), and kills the
  // group after the grace period. Returns once the child has been reaped;
  // every caller waits for the same reaping.
  void Stop();
  // Waits for the reaping and returns the exit error: "exit status N" or
  // "signal: <name>", none for a clean exit.
  base::Status Wait();
  bool Exited() const;
  // Requested once the child has been reaped and what it left behind has
  // been killed (its group; every process of its user when it has one of its
  // own). Its pipes then hold only what was written before: a reader takes
  // that and stops, even if some process still holds their other ends.
  std::stop_token exited() const { return exited_.get_token(); }
  // After the reaping: whether some process outside the child's group still
  // holds its standard output or error open after waiting up to `wait` for
  // them to close: a descendant that left the group and escaped the kill.
  bool OutputHeldOpen(base::Duration wait) const;

 private:
  friend struct Starter;
  Process(pid_t pid, int in, int out, int err, base::Duration grace, uint32_t uid, uint32_t gid);

  void Signal(int sig);
  void Reap();

  const pid_t pid_;
  int stdin_;
  const base::UniqueFd stdout_;
  const base::UniqueFd stderr_;
  const base::Duration grace_;
  const uint32_t uid_;  // 0: runs as the connector's user
  const uint32_t gid_;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  bool leader_gone_ = false;  // the group may not be signalled by pid any more
  bool done_ = false;
  std::optional<base::Error> err_;
  std::stop_source exited_;
  std::jthread reaper_;
  base::DoneCallback on_ctx_done_;  // last: it signals through the members above
};

}  // namespace plugin

// Plugin processes: starting a child with pipes, optionally under its own
// user, and stopping it with a grace period.
//
// Every child leads its own process group, and every signal the connector
// sends goes to the whole group, so a plugin's own children end with it. A
// child inherits no descriptors but its three pipes. A child started under
// another user runs with no supplementary groups and no capabilities, and
// cannot gain privileges (no_new_privs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
  base::Result<std::unique_ptr<Process>> Start(const base::Context& ctx, const Spec& spec) const;
};

// A started child, owned by whoever started it. Stop, Wait and Exited are
// safe for concurrent use; the descriptors stay valid until destruction.
// Destroying a Process that was not stopped kills its group and reaps it.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }  // -1 once Stop closed it
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }

  // Closes the child's input, asks its group to end (SIGTERM), and kills the
  // group after the grace period. Returns once the child has been reaped;
  // every caller waits for the same reaping.
  void Stop();
  // Waits for the reaping (started by Stop) and returns the exit error:
  // "exit status N" or "signal: <name>", none for a clean exit.
  base::Status Wait();
  bool Exited() const;

 private:
  friend struct Starter;
  Process(pid_t pid, int in, int out, int err, base::Duration grace);

  void Signal(int sig);
  void StartReaping();
  void Reap();

  const pid_t pid_;
  int stdin_;
  const int stdout_;
  const int stderr_;
  const base::Duration grace_;
  base::DoneCallback on_ctx_done_;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  bool leader_gone_ = false;  // the group may not be signalled by pid any more
  bool done_ = false;
  std::optional<base::Error> err_;
  std::once_flag reap_once_;
  std::jthread reaper_;
};

}  // namespace plugin

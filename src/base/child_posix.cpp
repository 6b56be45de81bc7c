/*
 * Runs a program to completion on POSIX. It forks a child that joins its own process group, drops
 * ambient capabilities, takes /dev/null as stdin and pipes as stdout and stderr, then execs. A
 * third close-on-exec status pipe tells the parent whether exec happened. It closes without data
 * on success and carries errno on failure. The parent drains both output pipes until they close or
 * the context ends. When the context ends it kills the whole group, then reaps the child and
 * records its exit code or signal.
 */
#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/child_caps.h"

extern char** environ;

namespace base {
namespace {

// The destructor closes any end still open, so every early return in RunChild releases the
// descriptors.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
    read = write = -1;
  }
};

// A caller's variable whose name appears in `extra` is dropped and the new pair is appended. For
// example, PATH in both places keeps only the PATH from `extra`.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!extra.contains(name)) merged.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
  return merged;
}

// The pointers point into `texts`, which must outlive them and not be resized. They are built
// before fork because the child may only make async-signal-safe calls.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  for (auto& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// In the child after fork: only async-signal-safe calls.
[[noreturn]] void Exec(const ChildSpec& spec, char** argv, char** envp, int out, int err,
                       int status_fd) {
  setpgid(0, 0);
  dropAmbientCapabilities();
  const int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, 0);
  dup2(out, 1);
  dup2(err, 2);
  // A chdir failure goes through the same status pipe and exit code 127 as an exec failure, so the
  // parent reports both as a start error.
  if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) {
    const int e = errno;
    (void)!write(status_fd, &e, sizeof e);
    _exit(127);
  }
  execvpe(argv[0], argv, envp);
  const int e = errno;
  (void)!write(status_fd, &e, sizeof e);
  _exit(127);
}

// Bytes beyond the limit are dropped while reading goes on, so the child never blocks on a full
// pipe.
void Append(std::string& to, const char* data, std::size_t n, std::size_t limit) {
  if (to.size() < limit) to.append(data, std::min(n, limit - to.size()));
}

// Reads both streams until both close or the context ends.
bool Drain(const base::Context& ctx, int out_fd, int err_fd, ChildOutcome& outcome,
           std::size_t limit) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (ctx.Done()) return false;
    // The 50 ms timeout bounds how long a context end goes unnoticed while the child is silent.
    if (poll(fds, 2, 50) < 0 && errno != EINTR) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        Append(*sinks[i], buf, static_cast<std::size_t>(n), limit);
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

base::Result<ChildOutcome> RunChild(const base::Context& ctx, const ChildSpec& spec) {
  if (spec.argv.empty()) return base::Failf("run: no program");
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = MergedEnvironment(spec.env);
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  Pipe out, err, status;
  if (pipe2(&out.read, O_CLOEXEC) != 0 || pipe2(&err.read, O_CLOEXEC) != 0 ||
      pipe2(&status.read, O_CLOEXEC) != 0) {
    return base::Failf("start {}: {}", spec.argv[0], strerror(errno));
  }
  const pid_t pid = fork();
  if (pid < 0) return base::Failf("start {}: {}", spec.argv[0], strerror(errno));
  if (pid == 0) Exec(spec, argv.data(), envp.data(), out.write, err.write, status.write);
  setpgid(pid, pid);  // also here, so a kill never races the child's own call
  // The parent must close its write ends, or the read ends would never see end of file.
  close(out.write), close(err.write), close(status.write);
  out.write = err.write = status.write = -1;

  int exec_errno = 0;
  // The read returns 0 when exec succeeded and close-on-exec closed the child's copy; a full
  // errno-sized read means the child failed to start.
  const bool started = read(status.read, &exec_errno, sizeof exec_errno) != sizeof exec_errno;
  ChildOutcome outcome;
  const bool finished = !started || Drain(ctx, out.read, err.read, outcome, spec.capture_limit);
  if (!finished) kill(-pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!finished) kill(-pid, SIGKILL);  // helpers that outlived the leader
  if (!started) return base::Failf("exec: \"{}\": {}", spec.argv[0], strerror(exec_errno));
  // A program ended by a signal keeps exit_code at -1.
  if (WIFEXITED(wstatus)) outcome.exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  return outcome;
}

std::string DescribeExit(const ChildOutcome& outcome) {
  if (outcome.signal != 0) return fmt::format("signal: {}", sigdescr_np(outcome.signal));
  return fmt::format("exit status {}", outcome.exit_code);
}

}  // namespace base

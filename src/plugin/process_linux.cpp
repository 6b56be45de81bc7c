#include "plugin/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/log.h"
#include "plugin/privilege_linux.h"
#include "plugin/sys_error.h"

extern char** environ;

namespace plugin {
namespace {

constexpr base::Duration kDefaultGrace = std::chrono::seconds(5);
constexpr int kStdoutPipeSize = 1 << 20;

// Closes the descriptors it holds unless released; a failed start leaves
// nothing open.
class Fds {
 public:
  ~Fds() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int& operator[](int i) { return fds_[i]; }
  int Release(int i) { return std::exchange(fds_[i], -1); }
  void Close(int i) {
    if (fds_[i] >= 0) ::close(std::exchange(fds_[i], -1));
  }

 private:
  // stdin read, stdin write, stdout read, stdout write, stderr read, stderr
  // write, report read, report write
  int fds_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

enum Fd { kInRead, kInWrite, kOutRead, kOutWrite, kErrRead, kErrWrite, kReportRead, kReportWrite };

// What the child tells the parent through the report pipe when a step
// before exec fails: the name of the call (a string literal, at the same
// address in both) and its errno.
struct ChildFailure {
  const char* step;
  int errnum;
};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void RunChild(Fds& fds, const Spec& spec, const char* path, char* const* argv,
                           char* const* envp) {
  const int report = fds[kReportWrite];
  auto fail = [report](const char* step) {
    const ChildFailure f{step, errno};
    (void)!::write(report, &f, sizeof f);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The connector ignores SIGPIPE; an ignored signal would stay ignored
  // across exec.
  ::signal(SIGPIPE, SIG_DFL);
  if (::setpgid(0, 0) != 0) fail("setpgid");
  if (::dup2(fds[kInRead], 0) < 0 || ::dup2(fds[kOutWrite], 1) < 0 ||
      ::dup2(fds[kErrWrite], 2) < 0) {
    fail("dup2");
  }
  // Everything above the three streams closes at exec, whoever opened it.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail("close_range");
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) fail("chdir");
  if (spec.uid != 0) {
    if (const char* step = TakeUser(spec.uid, spec.gid)) fail(step);
  }
  ::execve(path, argv, envp);
  fail("exec");
  ::_exit(127);
}

// The program's path: as given when it names a file, else the first match
// on the connector's PATH.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::stringstream dirs(env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    const char* desc = ::sigdescr_np(WTERMSIG(status));
    std::string text = desc != nullptr ? desc : (name != nullptr ? name : "unknown");
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

}  // namespace

base::Result<std::unique_ptr<Process>> Starter::Start(const base::Context& ctx,
                                                      const Spec& spec) const {
  if (spec.uid != 0 && !priv.can_switch_uid) return base::Fail(IsolationRefusal());
  TRY(ctx.Check());
  const std::optional<std::string> path = LookPath(spec.path);
  if (!path) return base::Failf("start {}: executable file not found in $PATH", spec.path);

  std::vector<std::string> argv_items{spec.path};
  argv_items.insert(argv_items.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = CStrings(argv_items);
  std::vector<char*> envp = spec.env ? CStrings(*spec.env) : std::vector<char*>{};

  Fds fds;
  const char* streams[] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 4; ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return base::Fail(SysError("pipe", errno).Wrap(i < 3 ? streams[i] : "start " + spec.path));
    }
    fds[2 * i] = ends[0];
    fds[2 * i + 1] = ends[1];
  }
  // Answers of up to megabytes pass in a few pieces instead of hundreds of
  // 64 KiB turns between the plugin and the reader. Best effort: the
  // system's limit may be lower.
  ::fcntl(fds[kOutRead], F_SETPIPE_SZ, kStdoutPipeSize);

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(SysError("fork", errno).Wrap("start " + spec.path));
  if (pid == 0) RunChild(fds, spec, path->c_str(), argv.data(), spec.env ? envp.data() : environ);

  // Also set here, so the group exists before the parent might signal it.
  ::setpgid(pid, pid);
  fds.Close(kInRead);
  fds.Close(kOutWrite);
  fds.Close(kErrWrite);
  fds.Close(kReportWrite);
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(fds[kReportRead], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return base::Fail(SysError(failure.step, failure.errnum).Wrap("start " + spec.path));
  }

  const base::Duration grace = grace_duration == base::Duration::zero() ? kDefaultGrace : grace_duration;
  std::unique_ptr<Process> proc(new Process(pid, fds.Release(kInWrite), fds.Release(kOutRead),
                                            fds.Release(kErrRead), grace, spec.uid, spec.gid));
  Process* raw = proc.get();
  proc->reaper_ = std::jthread([raw] { raw->Reap(); });
  proc->on_ctx_done_ = ctx.OnDone([raw] { raw->Signal(SIGKILL); });
  return proc;
}

Process::Process(pid_t pid, int in, int out, int err, base::Duration grace, uint32_t uid,
                 uint32_t gid)
    : pid_(pid), stdin_(in), stdout_(out), stderr_(err), grace_(grace), uid_(uid), gid_(gid) {}

Process::~Process() {
  on_ctx_done_.reset();
  Signal(SIGKILL);
  (void)Wait();
  if (reaper_.joinable()) reaper_.join();
  if (stdin_ >= 0) ::close(stdin_);
}

void Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!leader_gone_) ::kill(-pid_, sig);
}

void Process::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  Signal(SIGTERM);
  std::unique_lock lock(mu_);
  if (done_cv_.wait_for(lock, grace_, [this] { return done_; })) return;
  lock.unlock();
  Signal(SIGKILL);
  lock.lock();
  done_cv_.wait(lock, [this] { return done_; });
}

bool Process::OutputHeldOpen(base::Duration wait) const {
  // With no events asked for, poll reports only the hang-up of a pipe whose
  // last writer has gone; data left in it does not end the wait.
  pollfd fds[2] = {{stdout_.get(), 0, 0}, {stderr_.get(), 0, 0}};
  const auto until = base::Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
    const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno != EINTR) return false;
    bool open = false;
    for (pollfd& p : fds) {
      if ((p.revents & POLLHUP) != 0) p.fd = -1;  // closed for good: poll skips it now
      open = open || p.fd >= 0;
    }
    if (!open) return false;
    if (base::Clock::now() >= until) return true;
  }
}

void Process::Reap() {
  // Wait for the exit without reaping: while the leader is a zombie its pid
  // still names the group, so what is left of the group can be killed safely.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    ::kill(-pid_, SIGKILL);
    leader_gone_ = true;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A process of the plugin's user that left the group still holds its
  // pipes and runs with its rights: it ends with the plugin.
  if (uid_ != 0) {
    if (auto killed = KillUserProcesses(uid_, gid_); !killed) {
      base::Log("plugin process {}: {}", pid_, killed.error().message());
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) err_ = base::Error(ExitText(status));
    done_ = true;
  }
  done_cv_.notify_all();
  exited_.request_stop();
}

}  // namespace plugin

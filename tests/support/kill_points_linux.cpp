/*
 * Forks a child that stops itself under ptrace, then steps it from one system call stop to the
 * next, counting entries into the calls FileChangingCalls lists. When the count reaches n, the
 * child is killed with SIGKILL and the call's name is reported. If the child exits or dies first,
 * that outcome is returned instead. Signals the child gets on its own are handed back on the next
 * resume, so the work sees them as it would untraced.
 */
#include "support/kill_points_linux.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace testing_support {
namespace {

// The calls a writer of files makes, by number; the numbers differ between
// architectures and some calls exist only on some.
const std::map<long, std::string>& FileChangingCalls() {
  static const std::map<long, std::string> calls = {
#define CALL(name) {SYS_##name, #name}
      CALL(openat), CALL(write), CALL(pwrite64), CALL(writev), CALL(pwritev), CALL(fsync),
      CALL(fdatasync), CALL(close), CALL(renameat), CALL(renameat2), CALL(unlinkat),
      CALL(fchmod), CALL(fchmodat), CALL(mkdirat), CALL(ftruncate), CALL(truncate),
      CALL(linkat), CALL(symlinkat), CALL(fchown), CALL(fchownat), CALL(fallocate),
#ifdef SYS_open
      CALL(open), CALL(creat), CALL(rename), CALL(unlink), CALL(rmdir), CALL(mkdir),
      CALL(chmod), CALL(link), CALL(symlink), CALL(chown), CALL(lchown),
#endif
#undef CALL
  };
  return calls;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

void Trace(__ptrace_request request, pid_t pid, void* addr, void* data) {
  if (::ptrace(request, pid, addr, data) < 0) throw std::runtime_error("ptrace failed");
}

}  // namespace

KillRun RunKilledAt(const std::function<bool()>& work, int n) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 1);
  }
  int status = Wait(pid);  // the child's own SIGSTOP
  Trace(PTRACE_SETOPTIONS, pid, nullptr,
        reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
  int seen = 0;
  int deliver = 0;
  for (;;) {
    Trace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    status = Wait(pid);
    if (WIFEXITED(status)) return {.killed = false, .at = "", .succeeded = WEXITSTATUS(status) == 0};
    // A child ended by a signal of its own comes back neither killed here nor succeeded.
    if (WIFSIGNALED(status)) return {};
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of the child's own, passed on
      continue;
    }
    __ptrace_syscall_info info{};
    Trace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
    // Each call stops twice, on entry and on exit, and only entries count. With n = 2 the child
    // dies at its second entry into a listed call, before that call runs.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const auto call = FileChangingCalls().find(static_cast<long>(info.entry.nr));
    if (call == FileChangingCalls().end() || ++seen < n) continue;
    ::kill(pid, SIGKILL);
    // Reaps the killed child so no zombie is left behind.
    Wait(pid);
    return {.killed = true, .at = call->second, .succeeded = false};
  }
}

}  // namespace testing_support

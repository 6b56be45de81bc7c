/*
 * Starts a program with posix_spawn, with standard input from /dev/null and standard output and
 * error on two pipes, then drains both pipes into a ChildResult. Pump is the only reader, and
 * WaitForErr and Wait both loop on it in 50 ms polls, so text read while waiting for a message
 * stays in result_ for Wait. Wait reaps the child and sets reaped_, so the destructor kills and
 * reaps only a child that was never waited on.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies dup2 puts on 1 and 2, so the
  // write ends close when the child exits and reads reach end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped; the test's own variables go in first, so the assignments from
  // `env` below replace any of the same name.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The char pointers point into env_strings and argv, which both live until the constructor
  // returns, past the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent closes its write ends below; if it kept them, reads would never see end of file and
  // Wait would run to its limit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

Child::~Child() {
  // Once Wait has reaped, the pid may belong to another process, so no signal is sent.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::Signal(int sig) const {
  ::kill(pid_, sig);
}

void Child::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // On timeout or a poll error nothing is read; callers loop and check their own deadlines.
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  std::string* sinks[2] = {&result_.out, &result_.err};
  int* fdp[2] = {&out_fd_, &err_fd_};
  for (int i = 0; i < 2; ++i) {
    // A closed stream holds -1, which poll skips with revents 0.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    // End of file or a read error closes that stream and marks it -1; a read takes at most 4096
    // bytes, so a burst may need several pumps.
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(*fdp[i]);
      *fdp[i] = -1;
    }
  }
}

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (result_.err.find(text) == std::string::npos) {
    // With both streams closed no more text can come, so it gives up before the limit.
    if (std::chrono::steady_clock::now() >= end || (out_fd_ < 0 && err_fd_ < 0)) return false;
    Pump(50);
  }
  return true;
}

ChildResult Child::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    // On the limit the child gets SIGKILL, so exit_code stays -1 and signal records SIGKILL.
    if (std::chrono::steady_clock::now() >= end) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    Pump(50);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

// The Child is destroyed on return, after Wait set reaped_, so no second kill happens.
ChildResult RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> env,
                std::chrono::milliseconds limit) {
  Child child(std::move(argv), std::move(env));
  return child.Wait(limit);
}

}  // namespace testing_support

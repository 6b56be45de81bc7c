#include "cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace cmd {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kQuit = 'q';

// The handler may only do async-signal-safe work: it writes one byte to the
// pipe that the watcher thread reads.
std::atomic<int> g_write_fd{-1};
struct sigaction g_previous[2];

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  context_ = ctx;
  cancel_ = std::move(cancel);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();  // no descriptors left at start: nothing works
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  g_write_fd.store(pipe_[1]);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);

  watcher_ = std::jthread([this, read_fd = pipe_[0]] {
    for (;;) {
      char byte = 0;
      ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kQuit) return;
      cancel_.Cancel();  // later signals land here too and change nothing
    }
  });
}

SignalContext::~SignalContext() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_write_fd.store(-1);
  const char quit = kQuit;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &quit, 1);
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace cmd

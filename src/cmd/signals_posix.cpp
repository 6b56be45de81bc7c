#include "cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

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

struct SignalContext::Watch {
  int pipe[2] = {-1, -1};
  std::jthread watcher;
};

SignalContext::SignalContext(const base::Context& parent) : watch_(std::make_unique<Watch>()) {
  auto [ctx, cancel] = base::WithCancel(parent);
  context_ = ctx;
  cancel_ = std::move(cancel);
  int* pipe = watch_->pipe;
  if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();  // no descriptors left at start: nothing works
  ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
  g_write_fd.store(pipe[1]);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);

  watch_->watcher = std::jthread([this, read_fd = pipe[0]] {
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
  [[maybe_unused]] ssize_t n = ::write(watch_->pipe[1], &quit, 1);
  watch_->watcher.join();
  ::close(watch_->pipe[0]);
  ::close(watch_->pipe[1]);
}

}  // namespace cmd

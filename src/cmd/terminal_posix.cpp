/*
 * Handles the POSIX side of the terminal seam: descriptors 0 and 2, and a ContextInput that polls
 * its descriptor alongside a private non-blocking pipe. The context's done callback writes one
 * byte into that pipe, which wakes a poll that would otherwise wait forever.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/terminal.h"

namespace cmd {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StdinFD() { return STDIN_FILENO; }

struct ContextInput::Wake {
  int pipe[2] = {-1, -1};
};

ContextInput::ContextInput(int fd, const base::Context& ctx)
    : fd_(fd), ctx_(ctx), wake_(std::make_unique<Wake>()) {
  if (::pipe2(wake_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();  // no descriptors left
  on_done_ = ctx_.OnDone([fd = wake_->pipe[1]] {
    const char byte = 'x';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  });
}

ContextInput::~ContextInput() {
  on_done_.reset();  // waits for a callback running now, before its pipe goes
  ::close(wake_->pipe[0]);
  ::close(wake_->pipe[1]);
}

ContextInput::int_type ContextInput::underflow() {
  for (;;) {
    if (ctx_.Done()) return traits_type::eof();
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_->pipe[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return traits_type::eof();
    }
    // The wake byte is never read. Once the context has ended, every later poll sees it and
    // returns end of input, even when input is ready too.
    if (fds[1].revents != 0) return traits_type::eof();
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }
}

}  // namespace cmd

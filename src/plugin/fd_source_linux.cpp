/*
 * Implements FdSource on Linux by polling the plugin's descriptor together with a nonblocking
 * eventfd that Interrupt writes to. The stop callback set up in the constructor pokes that eventfd
 * when the writer is reported gone, which wakes a blocked poll so Read can switch to draining.
 * While draining, every poll uses a zero timeout, and Read returns 0 once the descriptor has
 * nothing or kDrainLimit has passed. Outside a drain, a readable eventfd makes Read return
 * kInterrupted.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "plugin/line_reader.h"
#include "plugin/sys_error.h"

namespace plugin {
namespace {

// Adds one to the eventfd counter, so the eventfd stays readable until Read consumes it. A failed
// write is ignored.
void Poke(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

FdSource::FdSource(int fd, std::stop_token writer_gone)
    : fd_(fd),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writer_gone_(std::move(writer_gone)),
      on_writer_gone_(writer_gone_, [this] { Interrupt(); }) {}

void FdSource::Interrupt() {
  if (wake_.valid()) Poke(wake_.get());
}

bool FdSource::Draining() {
  if (!draining_ && writer_gone_.stop_requested()) {
    draining_ = true;
    drain_until_ = base::Clock::now() + kDrainLimit;
  }
  return draining_;
}

base::Result<std::size_t> FdSource::Read(char* buf, std::size_t size, Wait wait) {
  if (!wake_.valid()) return base::Fail(SysError("eventfd", EMFILE));
  if (wait == Wait::kNever) return base::Fail(kWouldBlock);
  for (;;) {
    const bool draining = Draining();
    if (draining && base::Clock::now() >= drain_until_) return 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // A zero timeout while draining means a descriptor whose other end is still held open cannot
    // keep Read past drain_until_.
    const int timeout = draining || wait == Wait::kNoBlock ? 0 : -1;
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("poll", errno));
    }
    // The eventfd is checked before the descriptor. The second Draining call catches a writer_gone
    // that fired after this pass began, so its poke starts the drain instead of returning
    // kInterrupted.
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      // A drain takes what is there without waiting; nothing to interrupt.
      if (!draining && !Draining()) return base::Fail(kInterrupted);
      continue;
    }
    if (fds[0].revents == 0) {
      // Nothing now: once the writer is gone, that is the end.
      if (draining) return 0;
      if (wait == Wait::kNoBlock) return base::Fail(kWouldBlock);
      continue;
    }
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(SysError("read", errno));
  }
}

}  // namespace plugin

#include "plugin/line_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plugin/sys_error.h"

namespace plugin {

LineReader::LineReader(Source source, std::size_t initial, std::size_t max)
    : source_(std::move(source)),
      max_(max),
      buf_(new char[std::min(initial, max)]),
      capacity_(std::min(initial, max)) {}

base::Result<LineReader::Item> LineReader::Next() {
  for (;;) {
    if (skipping_) {
      const void* lf = std::memchr(buf_.get() + begin_, '\n', end_ - begin_);
      if (lf != nullptr) {
        begin_ = static_cast<const char*>(lf) - buf_.get() + 1;
        skipping_ = false;
      } else {
        begin_ = end_;
      }
    }
    if (!skipping_) {
      const std::size_t from = begin_ + scanned_;
      const void* lf = std::memchr(buf_.get() + from, '\n', end_ - from);
      if (lf != nullptr) {
        const std::size_t at = static_cast<const char*>(lf) - buf_.get();
        const std::string_view line(buf_.get() + begin_, at - begin_);
        begin_ = at + 1;
        scanned_ = 0;
        return Item{Kind::kLine, line};
      }
      scanned_ = end_ - begin_;
    }
    if (ended_) {
      if (skipping_ || begin_ == end_) return Item{Kind::kEnd, {}};
      const std::string_view line(buf_.get() + begin_, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
      return Item{Kind::kLine, line};
    }
    if (end_ - begin_ == max_) {
      // A full buffer of the largest size without a line feed: the line and
      // its line feed cannot fit.
      const std::string_view head(buf_.get() + begin_, max_);
      begin_ = end_;
      scanned_ = 0;
      skipping_ = true;
      return Item{Kind::kTooLong, head};
    }
    TRY(Fill());
  }
}

base::Status LineReader::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == capacity_) {
    const std::size_t held = end_ - begin_;
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, held);
    } else {
      const std::size_t grown = std::min(capacity_ * 2, max_);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), held);
      buf_ = std::move(bigger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = held;
  }
  const std::size_t n = TRY(source_(buf_.get() + end_, capacity_ - end_));
  if (n == 0) ended_ = true;
  end_ += n;
  return {};
}

namespace {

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
    const int timeout = draining || wait == Wait::kNoBlock ? 0 : -1;
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("poll", errno));
    }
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

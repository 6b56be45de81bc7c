// Splitting a byte stream into lines, with a bounded buffer.
//
// LineReader holds one buffer that starts at `initial` bytes and doubles on
// demand up to `max`, so short lines cost little and a long line is read
// whole without copying it piece by piece. A line that does not fit in `max`
// bytes together with its line feed is reported once as too long (with the
// first `max` bytes), and the rest of it is skipped.
//
// FdSource feeds a LineReader from a file descriptor. It can be told that
// the writer has gone (the plugin exited): from then on it returns only what
// the descriptor holds at once, for at most kDrainLimit, and then the end,
// even when some other process still holds the descriptor's other end open.
//
// LineReader is not safe for concurrent use; it belongs to one reading task
// at a time. FdSource::Read likewise; Interrupt may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace plugin {

class LineReader {
 public:
  // Fills the buffer with up to `size` bytes; 0 means the input ended.
  using Source = std::function<base::Result<std::size_t>(char* buf, std::size_t size)>;

  enum class Kind { kLine, kTooLong, kEnd };
  struct Item {
    Kind kind;
    // The line without its line feed (kLine), or its first `max` bytes
    // (kTooLong). Valid until the next call of Next.
    std::string_view text;
  };

  LineReader(Source source, std::size_t initial, std::size_t max);

  // The next item. A last line without a line feed is returned as a line
  // before kEnd. Errors are the source's.
  base::Result<Item> Next();

  // The buffer's present size (for tests of its growth).
  std::size_t capacity() const { return capacity_; }

 private:
  base::Status Fill();

  Source source_;
  std::size_t max_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;    // first unread byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  bool skipping_ = false;    // inside a line already reported as too long
  bool ended_ = false;
};

// Read's answers when it returns before the descriptor has anything.
inline constexpr base::Sentinel kInterrupted{"read interrupted"};
inline constexpr base::Sentinel kWouldBlock{"nothing to read yet"};

class FdSource {
 public:
  // The longest a reader goes on after the writer has gone: a process that
  // escaped the plugin's end may write without pause.
  static constexpr base::Duration kDrainLimit = std::chrono::seconds(1);

  // How Read waits for the descriptor.
  enum class Wait {
    kBlock,    // until it has bytes or ends, or Interrupt is called
    kNoBlock,  // not at all: kWouldBlock when it has nothing now
    kNever,    // does not even look: kWouldBlock at once
  };

  // Does not own `fd`, which must stay open while the FdSource lives.
  // Requesting `writer_gone` (an empty token never is) starts the drain.
  FdSource(int fd, std::stop_token writer_gone);
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  // As LineReader::Source: 0 when the input ended or the drain is over.
  // Errors: kInterrupted (also once the writer is reported gone; read again
  // for the rest), kWouldBlock, or the system's.
  base::Result<std::size_t> Read(char* buf, std::size_t size, Wait wait = Wait::kBlock);
  // Makes a Read in progress (or the next one) return kInterrupted.
  void Interrupt();
  // Whether the writer has been reported gone.
  bool WriterGone() const { return writer_gone_.stop_requested(); }
  // An eventfd that is readable while an interruption is due, for a task
  // that waits for the descriptor by other means (epoll).
  int wake_fd() const { return wake_.get(); }

 private:
  // Whether the writer is gone; starts the drain's clock when first seen.
  bool Draining();

  const int fd_;
  const base::UniqueFd wake_;
  const std::stop_token writer_gone_;
  bool draining_ = false;
  base::Clock::time_point drain_until_{};
  // Last, so it is unregistered before the eventfd it pokes is closed.
  const std::stop_callback<std::function<void()>> on_writer_gone_;
};

}  // namespace plugin

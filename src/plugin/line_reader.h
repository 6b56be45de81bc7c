// Splitting a byte stream into lines, with a bounded buffer.
//
// LineReader holds one buffer that starts at `initial` bytes and doubles on
// demand up to `max`, so short lines cost little and a long line is read
// whole without copying it piece by piece. A line that does not fit in `max`
// bytes together with its line feed is reported once as too long (with the
// first `max` bytes), and the rest of it is skipped.
//
// FdSource feeds a LineReader from a file descriptor and reports the end of
// the input early when its stop token is triggered, so a task blocked on a
// quiet pipe can always be ended.
//
// Neither class is safe for concurrent use; each belongs to one reading task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/error.h"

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

class FdSource {
 public:
  // Does not own `fd`, which must stay open while the FdSource lives.
  FdSource(int fd, std::stop_token stop);
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  ~FdSource();

  // As LineReader::Source; 0 also once `stop` has been requested and the
  // descriptor has nothing more to read at once.
  base::Result<std::size_t> Read(char* buf, std::size_t size);

 private:
  int fd_;
  int wake_fd_;  // an eventfd that the stop callback makes readable
  std::stop_token stop_;
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace plugin

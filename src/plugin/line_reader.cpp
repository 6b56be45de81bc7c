/*
 * Implements LineReader's scan over one buffer whose unread bytes lie between begin_ and end_.
 * Next searches for a line feed only past the span that scanned_ records as already searched. A
 * full max-sized buffer is reported as kTooLong, and Next then skips to the next line feed;
 * otherwise it calls Fill to read more. Fill first compacts the buffer, or doubles it, when no
 * room is left at its end.
 */
#include "plugin/line_reader.h"

#include <algorithm>
#include <cstring>

namespace plugin {

// The initial size is clamped to max, so capacity_ never exceeds max_.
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
      // Recording the searched span means a long line that arrives over many reads is scanned
      // once, not again from begin_ after every read.
      scanned_ = end_ - begin_;
    }
    if (ended_) {
      if (skipping_ || begin_ == end_) return Item{Kind::kEnd, {}};
      const std::string_view line(buf_.get() + begin_, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
      return Item{Kind::kLine, line};
    }
    // For example, with max 8 and 8 bytes held without a line feed, no room is left for the feed,
    // so the line is cut here.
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
      // Growth happens only when nothing has been consumed. Doubling stops at max_: with capacity
      // 6000 and max 8192, the buffer grows to 8192.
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

}  // namespace plugin

/*
 * Draws the download progress line. Nothing shows during the first half second; after that the
 * line is rewritten at most every 100 ms, and the final update is always shown.
 */
#include "cmd/progress.h"

#include <fmt/format.h>

namespace cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 500ms;    // a download shorter than this shows nothing
constexpr auto kInterval = 100ms;  // between two rewrites of the line

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, Now now)
    : out_(out), now_(std::move(now)), start_(now_()) {}

ProgressLine::~ProgressLine() {
  if (showing_) out_ << "\n" << std::flush;
}

void ProgressLine::Update(std::int64_t received, std::int64_t size) {
  const Clock::time_point now = now_();
  const bool last = received == size;
  if (now - start_ < kQuiet || (showing_ && now - shown_ < kInterval && !last)) return;
  showing_ = true;
  shown_ = now;
  // The percent is an integer, e.g. 512 of 2048 gives 25; a size of 0 shows 100.
  const int percent = size > 0 ? static_cast<int>(received * 100 / size) : 100;
  out_ << fmt::format("\rзагружено {} из {} байт ({}%)", received, size, percent) << std::flush;
}

}  // namespace cmd

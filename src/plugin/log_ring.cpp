/*
 * Keeps a plugin's standard-error lines in a mutex-guarded deque that drops the oldest entries
 * past kMaxLines. The deque is filled by running a LineReader fed by an FdSource until the source
 * ends, fails, or its drain is over.
 */
#include "plugin/log_ring.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "plugin/line_reader.h"

namespace plugin {

nlohmann::json LogLineJSON(const LogLine& line) {
  return {{"at", base::FormatRFC3339(line.at)}, {"text", line.text}};
}

void LogRing::Add(std::string text) {
  LogLine line{std::chrono::system_clock::now(), std::move(text)};
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<LogLine> LogRing::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::string LogRing::Last() const {
  std::lock_guard lock(mu_);
  return lines_.empty() ? std::string() : lines_.back().text;
}

void LogRing::Drain(int fd, std::stop_token writer_gone) {
  constexpr std::size_t kInitialRoom = 8192;
  FdSource source(fd, std::move(writer_gone));
  LineReader lines([&](char* buf, std::size_t size) { return source.Read(buf, size); },
                   kInitialRoom, kMaxLineBytes);
  for (;;) {
    auto item = lines.Next();
    // A read error ends the loop just as the end does. Too-long lines arrive as kTooLong and are
    // stored as their first kMaxLineBytes bytes.
    if (!item || item->kind == LineReader::Kind::kEnd) return;
    std::string_view text = item->text;
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.empty()) Add(std::string(text));
  }
}

}  // namespace plugin

/*
 * Formats each message behind a UTC timestamp and writes it either to the sink installed by
 * SetLogSink or to standard error. One process-wide mutex guards both the sink and the write, so
 * swapping the sink never races a line that is being written.
 */
#include "base/log.h"

#include <unistd.h>

#include <mutex>

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Loops because write may take only part of the buffer. A zero or negative return drops the rest
// of the line.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // nowhere left to report a failing log
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  // The time since midnight splits into fields; for example, 45958 seconds gives 12:45:58.
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += message;
  // The prefix makes the line non-empty, so back() is safe here. A message that already ends in a
  // line feed does not get a second one.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace base

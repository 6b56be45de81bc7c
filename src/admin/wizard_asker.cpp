#include "admin/wizard_asker.h"

#include "admin/echo.h"
#include "base/text.h"

namespace admin {

Asker newAsker(std::istream& in, std::ostream& out, int typing_fd) {
  return Asker(in, out, typing_fd);
}

std::string Asker::operator()(std::string_view prompt, std::string_view def) {
  out_ << prompt;
  if (!def.empty()) out_ << " [" << def << "]";
  out_ << ": " << std::flush;
  return answer(def);
}

std::string Asker::Hidden(std::string_view prompt) {
  // Hidden before the prompt shows: typing starts when the prompt is seen.
  const HiddenTyping hidden(typing_fd_);
  out_ << prompt << ": " << std::flush;
  std::string typed = answer("");
  // The terminal did not show the line feed that ended the answer.
  if (hidden.active()) out_ << "\n" << std::flush;
  return typed;
}

std::string Asker::answer(std::string_view def) {
  std::string line;
  if (!readLine(line)) return std::string(def);
  const std::string_view trimmed = base::TrimSpace(line);
  return std::string(trimmed.empty() ? def : trimmed);
}

// A last line without a line feed still counts; a line that does not fit
// ends the input, as a read error would.
bool Asker::readLine(std::string& line) {
  if (ended_) return false;
  std::streambuf* buf = in_.rdbuf();
  for (;;) {
    const auto c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      ended_ = true;
      return !line.empty();
    }
    if (c == '\n') return true;
    if (line.size() + 1 == kMaxAnswerLine) {
      ended_ = true;
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace admin

// How the terminal wizard asks: a prompt, one line of answer, a default.
//
// Not safe for concurrent use; one asker per input stream.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace admin {

// A line (with its line feed) longer than this ends the input: every later
// question gets its default.
inline constexpr std::size_t kMaxAnswerLine = 64 * 1024;

class Asker {
 public:
  // Writes "<prompt> [<default>]: " (or "<prompt>: " without a default),
  // reads one line and returns it without surrounding white space; the
  // default when that is empty, when the input has ended or cannot be read.
  std::string operator()(std::string_view prompt, std::string_view def);
  // The same without a default, and on a terminal without showing what is
  // typed.
  std::string Hidden(std::string_view prompt);

 private:
  friend Asker newAsker(std::istream& in, std::ostream& out, int typing_fd);
  Asker(std::istream& in, std::ostream& out, int typing_fd)
      : in_(in), out_(out), typing_fd_(typing_fd) {}

  std::string answer(std::string_view def);
  bool readLine(std::string& line);

  std::istream& in_;
  std::ostream& out_;
  int typing_fd_;
  bool ended_ = false;
};

// An asker reading `in` and prompting on `out`. `typing_fd` is the terminal
// the answers are typed on, whose echo Hidden turns off; -1 for none.
Asker newAsker(std::istream& in, std::ostream& out, int typing_fd = -1);

}  // namespace admin

// Hiding what is typed on a terminal, so that a token typed at a prompt does
// not stay on the screen.
#pragma once

#include <memory>

namespace admin {

// While it lives, the terminal on `fd` does not show what is typed; the
// destructor puts the terminal's previous setting back. On anything that is
// not a terminal (a pipe, a file) it does nothing.
class HiddenTyping {
 public:
  explicit HiddenTyping(int fd);
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;
  ~HiddenTyping();

  // Whether the echo was turned off (and so the line feed that ends the
  // answer was not shown either).
  bool active() const { return saved_ != nullptr; }

 private:
  struct Saved;
  int fd_;
  std::unique_ptr<Saved> saved_;
};

}  // namespace admin

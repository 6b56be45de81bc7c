#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "admin/echo.h"

namespace admin {

struct HiddenTyping::Saved {
  termios mode;
};

HiddenTyping::HiddenTyping(int fd) : fd_(fd) {
  termios mode{};
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &mode) != 0) return;
  termios quiet = mode;
  // ECHONL would still show the line feed; the reader writes its own. TCSANOW
  // (not TCSAFLUSH): answers typed ahead must not be thrown away.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return;
  saved_ = std::make_unique<Saved>(Saved{mode});
}

HiddenTyping::~HiddenTyping() {
  if (!saved_) return;
  while (::tcsetattr(fd_, TCSANOW, &saved_->mode) != 0 && errno == EINTR) {
  }
}

}  // namespace admin

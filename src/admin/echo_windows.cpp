#include <io.h>
#include <windows.h>

#include "admin/echo.h"

namespace admin {

struct HiddenTyping::Saved {
  HANDLE console;
  DWORD mode;
};

HiddenTyping::HiddenTyping(int fd) : fd_(fd) {
  const auto console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  // Only a console has a mode to read; a pipe or a file fails here.
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode)) return;
  if (!::SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
  saved_ = std::make_unique<Saved>(Saved{console, mode});
}

HiddenTyping::~HiddenTyping() {
  if (saved_) ::SetConsoleMode(saved_->console, saved_->mode);
}

}  // namespace admin

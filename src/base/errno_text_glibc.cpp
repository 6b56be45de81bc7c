#include <fmt/format.h>
#include <string.h>

#include <cctype>

#include "base/errno_text.h"

namespace base {

// strerrordesc_np, unlike strerror, neither shares a buffer between threads
// nor follows the locale.
std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  std::string text = desc != nullptr ? desc : fmt::format("error {}", errnum);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace base

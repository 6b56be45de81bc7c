#include <fmt/format.h>
#include <string.h>

#include <cctype>

#include "base/errno_text.h"

namespace base {

// The C runtime's texts are English and do not follow the locale;
// strerror_s writes into the caller's buffer, so threads share nothing.
std::string ErrnoText(int errnum) {
  char desc[256] = {};
  std::string text = ::strerror_s(desc, sizeof desc, errnum) == 0 && desc[0] != '\0'
                         ? std::string(desc)
                         : fmt::format("error {}", errnum);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace base

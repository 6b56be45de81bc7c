// The wording of a failed system call's errno in the program's messages.
#pragma once

#include <string>

namespace base {

// The system's description of `errnum`, starting lower-case like the
// program's other messages ("no such file or directory"). Thread-safe, and the
// same whatever the locale.
std::string ErrnoText(int errnum);

}  // namespace base

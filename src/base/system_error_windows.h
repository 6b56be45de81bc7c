// Error texts for failed Windows API calls, worded like the program's
// errno-based ones. Windows builds only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's English description of a GetLastError code, starting
// lower-case and without the closing full stop.
std::string WindowsErrorText(DWORD code);

// "<op> <path>: <reason>", recognised as kNotExist when the file or a folder
// on its path is missing.
Error WindowsError(std::string_view op, std::string_view path, DWORD code);

// UTF-16 from and to the UTF-8 of the program's strings.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace base

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "base/service_windows.h"
#include "base/system_error_windows.h"
#include "cmd/commands.h"
#include "cmd/entry.h"

namespace cmd {
namespace {

// The arguments as typed, in UTF-8: `argv` holds them in the system's code
// page, which cannot spell every path or label.
Args Utf8Arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  Args args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(base::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace

int Main(int, char**) {
  // The texts for operators are UTF-8, Russian among them.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  const Args args = Utf8Arguments();
  return base::RunUnderServiceManager([&args] { return Dispatch(args); });
}

}  // namespace cmd

/*
 * Returns the DNS host name from GetComputerNameExW as narrow text, or empty when the call fails.
 */
#include <windows.h>

#include <string>

#include "base/host_name.h"
#include "base/system_error_windows.h"

namespace base {

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = std::size(name);
  // On success, size holds the name's length without its terminator, and that length bounds the
  // view.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return Narrow(std::wstring_view(name, size));
}

}  // namespace base

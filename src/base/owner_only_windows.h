// Files only their owner may use, the Windows way: a protected access list
// (not inherited from the folder) granting the owner, and nobody else, full
// control. It stands in for mode 0600 and 0700. Windows builds only.
#pragma once

#include <windows.h>

#include <string_view>

#include "base/error.h"

namespace base {

// Gives the open file or folder `handle` the owner-only access list;
// `path` names it in errors.
Status RestrictToOwner(HANDLE handle, std::string_view path);

}  // namespace base

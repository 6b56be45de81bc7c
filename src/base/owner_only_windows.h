// Files only their owner may use, the Windows way: a protected access list
// (not inherited from the folder) granting the owner, and nobody else, full
// control. It stands in for mode 0600 and 0700. Windows builds only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Files are opened sharing every access, delete included, so that the
// connector's own readers never turn a replace into a sharing violation.
// Windows still refuses to replace a file while it is open; RenameOver tries
// again for a moment.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether a mode (0600, 0700) gives group and others nothing: such a file or
// folder gets the owner-only access list.
constexpr bool OwnerOnly(unsigned mode) {
  return (mode & 077) == 0;
}

// Whether the last component of `path` is a link (a reparse point).
inline bool IsLink(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Gives the open file or folder `handle` the owner-only access list;
// `path` names it in errors.
Status RestrictToOwner(HANDLE handle, std::string_view path);

}  // namespace base

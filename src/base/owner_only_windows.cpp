/*
 * Gives an open file or folder a protected access list whose single entry grants the process's own
 * user full control, so entries inherited from the parent folder are dropped. ProcessUser reads
 * that user's SID from the process token, and RestrictToOwner wraps it in the list and applies it
 * to the handle.
 */
#include "base/owner_only_windows.h"

#include <aclapi.h>

#include <memory>
#include <vector>

#include "base/system_error_windows.h"

namespace base {
namespace {

// The user this process runs as, whose SID becomes the only entry.
Result<std::vector<BYTE>> ProcessUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(WindowsError("open", "process token", ::GetLastError()));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool ok = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  // Read before CloseHandle, which may overwrite the last error.
  const DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return Fail(WindowsError("read", "process token", code));
  return user;
}

}  // namespace

Status RestrictToOwner(HANDLE handle, std::string_view path) {
  std::vector<BYTE> user = TRY(ProcessUser());
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName =
      static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL acl = nullptr;
  if (DWORD code = ::SetEntriesInAclW(1, &entry, nullptr, &acl); code != ERROR_SUCCESS) {
    return Fail(WindowsError("chmod", path, code));
  }
  // The list allocated by SetEntriesInAclW is released with LocalFree on every return path below.
  const std::unique_ptr<ACL, decltype(&::LocalFree)> owned(acl, &::LocalFree);
  const DWORD code = ::SetSecurityInfo(
      handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  if (code != ERROR_SUCCESS) return Fail(WindowsError("chmod", path, code));
  return {};
}

}  // namespace base

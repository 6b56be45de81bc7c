/*
 * Takes a whole-file lock with LockFileEx on a handle opened with every share mode, then turns the
 * handle into a C runtime descriptor so that FileLock holds an fd as the POSIX build does; closing
 * that descriptor closes the handle and drops the lock. A lock file this call creates itself gets
 * the owner-only access list when the mode asks for one.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/owner_only_windows.h"
#include "base/system_error_windows.h"

namespace base {

Result<FileLock> FileLock::Acquire(const std::string& path, Kind kind, mode_t mode) {
  const std::wstring wide = Wide(path);
  if (IsLink(wide)) {
    return Fail(WindowsError("open", path, ERROR_CANT_ACCESS_FILE));
  }
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, kShareAll,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // GetLastError is read at once: OPEN_ALWAYS sets ERROR_ALREADY_EXISTS when the file was already
  // there, so only a file made by this call is restricted below.
  const bool created = handle != INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_ALREADY_EXISTS;
  // A reader without write access to the folder still takes a shared lock.
  if (handle == INVALID_HANDLE_VALUE && kind == Kind::kShared) {
    handle = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return Fail(WindowsError("open", path, ::GetLastError()));
  if (created && OwnerOnly(mode)) {
    if (Status restricted = RestrictToOwner(handle, path); !restricted) {
      ::CloseHandle(handle);
      return Fail(restricted.error());
    }
  }
  OVERLAPPED whole_file{};
  const DWORD flags = kind == Kind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  // The zeroed OVERLAPPED starts the range at offset zero, and MAXDWORD in both halves of the
  // length covers the file however it grows; without LOCKFILE_FAIL_IMMEDIATELY the call waits.
  if (!::LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return Fail(WindowsError("lock", path, code));
  }
  // A failed _open_osfhandle leaves the handle with this function to close; on success the
  // descriptor owns it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return Fail(SystemError("open", path, errno));
  }
  return FileLock(UniqueFd(fd));
}

}  // namespace base

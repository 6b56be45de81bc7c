/*
 * Windows WorkDir: Create tries up to 16 random names under the user's temporary folder, then
 * gives the new folder an owner-only access list. The destructor clears read-only attributes
 * before deleting the tree.
 */
#include <windows.h>

#include <filesystem>

#include "base/owner_only_windows.h"
#include "base/random.h"
#include "base/system_error_windows.h"
#include "base/text.h"
#include "repojobs/workdir.h"

namespace repojobs {
namespace {

// Gives the folder just made the owner-only access list.
base::Status RestrictToOwner(const std::wstring& dir, const std::string& name) {
  HANDLE handle = ::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC, base::kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("chmod", name, ::GetLastError()));
  }
  const base::Status restricted = base::RestrictToOwner(handle, name);
  ::CloseHandle(handle);
  return restricted;
}

}  // namespace

base::Result<WorkDir> WorkDir::Create(const std::string& prefix) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW returns the needed size when the buffer is too small, so a length above MAX_PATH
  // means the path did not fit.
  if (length == 0 || length > MAX_PATH) {
    return base::Fail(base::WindowsError("mkdtemp", "the temporary folder", ::GetLastError()));
  }
  // The temporary path ends in a backslash, so the prefix is appended without a separator.
  const std::string parent = base::Narrow(std::wstring_view(temp, length));
  constexpr int kAttempts = 16;
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = parent + prefix + base::HexEncode(TRY(base::RandomBytes(6)));
    const std::wstring wide = base::Wide(path);
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      // A name already taken gets a fresh random name; any other error fails at once.
      if (code == ERROR_ALREADY_EXISTS) continue;
      return base::Fail(base::WindowsError("mkdtemp", path, code));
    }
    // Owned before restricting, so when RestrictToOwner fails, TRY returns and the destructor
    // removes the folder.
    WorkDir dir(std::move(path));
    TRY(RestrictToOwner(wide, dir.path()));
    return dir;
  }
  return base::Failf("mkdtemp {}{}*: no free name", parent, prefix);
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  // git makes its pack files read-only, and Windows deletes no read-only
  // file: the attribute goes first.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    const DWORD attrs = ::GetFileAttributesW(it->path().c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(it->path().c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace repojobs

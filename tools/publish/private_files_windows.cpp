#include <windows.h>

#include "base/files.h"
#include "base/owner_only_windows.h"
#include "base/random.h"
#include "base/system_error_windows.h"
#include "base/text.h"
#include "private_files.h"

namespace publish {

base::Status WriteNew(const std::string& path, const std::string& data, unsigned mode) {
  const std::wstring wide = base::Wide(path);
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("create", path, ::GetLastError()));
  }
  base::Status written = base::OwnerOnly(mode) ? base::RestrictToOwner(file, path) : base::Status{};
  DWORD n = 0;
  if (written && (!::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) ||
                  n != data.size() || !::FlushFileBuffers(file))) {
    written = base::Fail(base::WindowsError("write", path, ::GetLastError()));
  }
  ::CloseHandle(file);
  if (!written) ::DeleteFileW(wide.c_str());
  return written;
}

base::Result<std::string> MakeScratchDir() {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0)
    return base::Fail(base::WindowsError("find", "the temporary folder", ::GetLastError()));
  // The user's own temporary folder and a name nobody can guess: no one
  // else can have made it first. A new folder made for 0700 is the owner's alone.
  const std::string dir = base::Narrow(std::wstring_view(tmp, n)) + "connector-publish-" +
                          base::HexEncode(TRY(base::RandomBytes(8)));
  TRY(base::MakeDirAll(dir, 0700));
  return dir;
}

}  // namespace publish

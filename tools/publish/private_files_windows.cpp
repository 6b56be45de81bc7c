/*
 * Creates a file that must not exist yet, limits access to its owner when the mode gives group and
 * others nothing, writes and flushes the data, and deletes the file when any of these steps fails.
 */
#include <windows.h>

#include "base/files.h"
#include "base/owner_only_windows.h"
#include "base/system_error_windows.h"
#include "private_files.h"

namespace publish {

base::Status WriteNew(const std::string& path, const std::string& data, unsigned mode) {
  const std::wstring wide = base::Wide(path);
  // CREATE_NEW fails on an existing file, and a share mode of 0 keeps anyone else from opening it
  // meanwhile; READ_CONTROL and WRITE_DAC let its security descriptor be read and replaced.
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("create", path, ::GetLastError()));
  }
  base::Status written = base::OwnerOnly(mode) ? base::RestrictToOwner(file, path) : base::Status{};
  DWORD n = 0;
  // Runs only when the restriction succeeded or was not needed; a write of fewer bytes than asked
  // counts as a failure.
  if (written && (!::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) ||
                  n != data.size() || !::FlushFileBuffers(file))) {
    written = base::Fail(base::WindowsError("write", path, ::GetLastError()));
  }
  ::CloseHandle(file);
  if (!written) ::DeleteFileW(wide.c_str());
  return written;
}

}  // namespace publish

/*
 * Does on Windows what the POSIX version does: opens the path, refuses folders and anything that
 * is not a disk file, then copies at most `limit` bytes through a 256 KiB buffer into the sink,
 * stopping early at end of file.
 */
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/owner_only_windows.h"
#include "base/system_error_windows.h"
#include "catalog/read_stream.h"

namespace catalog {

base::Status StreamFile(const std::string& path, oci::Sink& sink, std::int64_t limit) {
  // Backup semantics let a folder open, so that it is refused as one.
  HANDLE handle = ::CreateFileW(base::Wide(path).c_str(), GENERIC_READ, base::kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("open", path, ::GetLastError()));
  }
  const std::unique_ptr<void, decltype(&::CloseHandle)> owner(handle, &::CloseHandle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    return base::Fail(base::WindowsError("stat", path, ::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // The POSIX error code keeps a folder's message the same as on other systems.
    return base::Fail(base::SystemError("read", path, EISDIR));
  }
  // GetFileType separates disk files from pipes, consoles and other character devices, which are
  // refused here without reading.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return base::Failf("read {}: not a regular file", path);
  std::string buffer(256 * 1024, '\0');
  for (std::int64_t left = limit; left > 0;) {
    // Never above 256 KiB, so the narrowing to DWORD cannot lose bits.
    const auto want = static_cast<DWORD>(std::min<std::int64_t>(left, buffer.size()));
    DWORD n = 0;
    if (!::ReadFile(handle, buffer.data(), want, &n, nullptr)) {
      return base::Fail(base::WindowsError("read", path, ::GetLastError()));
    }
    if (n == 0) return {};
    TRY(sink.Write({buffer.data(), n}));
    left -= n;
  }
  return {};
}

}  // namespace catalog

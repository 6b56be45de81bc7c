/*
 * Backs the spool with a hidden, delete-on-close file under a random name, restricted to its owner
 * and wrapped in a C runtime descriptor so the class keeps the same shape as the POSIX version.
 * Writes go through _write in chunks, and Map makes a read-only view of the whole file. The
 * destructor unmaps and closes the descriptor, whose handle is the file's last, so Windows deletes
 * the file.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/owner_only_windows.h"
#include "base/random.h"
#include "base/system_error_windows.h"
#include "base/text.h"
#include "catalog/spool.h"

namespace catalog {
namespace {

// A new file in `dir` that only this user may open and that Windows deletes
// when its last handle closes, also when the process dies; as a C runtime
// descriptor, or the error.
base::Result<int> OpenUnnamed(const std::string& dir) {
  constexpr int kAttempts = 16;
  // Eight random bytes give a 16-character hex name; CREATE_NEW fails on an existing one, and only
  // that failure tries another name, up to 16 times.
  for (int i = 0; i < kAttempts; ++i) {
    const std::string name = dir + "\\.download-" + base::HexEncode(TRY(base::RandomBytes(8)));
    // READ_CONTROL and WRITE_DAC are the rights that changing the file's access list through this
    // handle needs.
    HANDLE handle = ::CreateFileW(
        base::Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
        base::kShareAll, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (const DWORD code = ::GetLastError(); code != ERROR_FILE_EXISTS) {
        return base::Fail(base::WindowsError("create a download file in", dir, code));
      }
      continue;
    }
    if (const base::Status restricted = base::RestrictToOwner(handle, name); !restricted) {
      ::CloseHandle(handle);
      return base::Fail(restricted.error());
    }
    // On success the descriptor owns the handle, and _close later closes it; until then each
    // failure path closes the handle itself.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(handle);
      return base::Fail(base::SystemError("create a download file in", dir, errno));
    }
    return fd;
  }
  return base::Failf("create a download file in {}: no free name", dir);
}

}  // namespace

base::Result<std::unique_ptr<Spool>> Spool::Create(const std::string& dir) {
  const int fd = TRY(OpenUnnamed(dir));
  return std::unique_ptr<Spool>(new Spool(fd, dir));
}

Spool::~Spool() {
  if (map_ != nullptr) ::UnmapViewOfFile(map_);
  ::_close(fd_);
}

base::Status Spool::Write(std::string_view piece) {
  while (!piece.empty()) {
    // _write takes an unsigned count and returns an int, so a 3 GiB piece goes out as three 1 GiB
    // writes.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(piece.size(), 1u << 30));
    const int n = ::_write(fd_, piece.data(), chunk);
    if (n < 0) return base::Fail(base::SystemError("write the download file in", dir_, errno));
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return {};
}

base::Result<std::string_view> Spool::Map() {
  if (size_ == 0) return std::string_view();
  if (map_ == nullptr) {
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    // The view keeps the mapping alive once made; its own handle can go.
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
      return base::Fail(base::WindowsError("map the download file in", dir_, ::GetLastError()));
    }
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size_));
    // The error is read before CloseHandle, which could change it.
    const DWORD code = ::GetLastError();
    ::CloseHandle(mapping);
    if (view == nullptr) return base::Fail(base::WindowsError("map the download file in", dir_, code));
    map_ = view;
  }
  return std::string_view(static_cast<const char*>(map_), static_cast<std::size_t>(size_));
}

}  // namespace catalog

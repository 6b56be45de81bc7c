#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "base/files.h"
#include "base/owner_only_windows.h"
#include "base/system_error_windows.h"
#include "bundle/tree_files.h"

namespace bundle {
namespace {

// A C runtime descriptor for `handle` (closing it closes the handle), or the
// error with the handle closed.
base::Result<base::UniqueFd> Descriptor(HANDLE handle, int flags, const std::string& path) {
  base::UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags));
  if (!fd.valid()) {
    const int err = errno;
    ::CloseHandle(handle);
    return base::Fail(base::SystemError("open", path, err));
  }
  return fd;
}

}  // namespace

base::Result<std::vector<std::string>> listNames(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileExW(base::Wide(dir + "\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE)
    return base::Fail(base::WindowsError("open", dir, ::GetLastError()));
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(base::Narrow(name));
  } while (::FindNextFileW(find, &found));
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return base::Fail(base::WindowsError("read", dir, code));
  return names;
}

base::Result<Node> statNode(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(base::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return base::Fail(base::WindowsError("stat", path, ::GetLastError()));
  }
  const DWORD attrs = data.dwFileAttributes;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Node{NodeType::kOther, 0, 0};
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return Node{NodeType::kDirectory, 0755, 0};
  // Files have no execute bit here; the read-only attribute stands for the
  // missing write bit, the one change of a file's mode Windows knows.
  const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return Node{NodeType::kFile, (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0644u, size};
}

base::Result<base::UniqueFd> openNoFollow(const std::string& path) {
  // The link itself is opened, never its target, and then refused: no race
  // between a check and the open.
  HANDLE handle = ::CreateFileW(base::Wide(path).c_str(), GENERIC_READ, base::kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("open", path, ::GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return base::Fail(base::WindowsError("open", path, code != 0 ? code : ERROR_CANT_ACCESS_FILE));
  }
  return Descriptor(handle, _O_RDONLY | _O_BINARY, path);
}

base::Result<base::UniqueFd> createFile(const std::string& path) {
  // CREATE_NEW fails on any name that exists, a link included, and the new
  // file takes its folder's access list: what 0644 means here.
  HANDLE handle =
      ::CreateFileW(base::Wide(path).c_str(), GENERIC_WRITE, base::kShareAll, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("open", path, ::GetLastError()));
  }
  return Descriptor(handle, _O_WRONLY | _O_BINARY, path);
}

base::Result<bool> makeDir(const std::string& path) {
  const std::wstring wide = base::Wide(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD code = ::GetLastError();
  if (code != ERROR_ALREADY_EXISTS) return base::Fail(base::WindowsError("mkdir", path, code));
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  return base::Fail(base::WindowsError("mkdir", path, ERROR_DIRECTORY));
}

base::Status setMode(const std::string& path, unsigned mode) {
  // Only a mode for the owner alone changes anything: other modes are what
  // the access list inherited from the folder already gives.
  if (!base::OwnerOnly(mode)) return {};
  HANDLE handle = ::CreateFileW(base::Wide(path).c_str(), READ_CONTROL | WRITE_DAC, base::kShareAll,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::Fail(base::WindowsError("chmod", path, ::GetLastError()));
  }
  const base::Status restricted = base::RestrictToOwner(handle, path);
  ::CloseHandle(handle);
  return restricted;
}

base::Status renameDir(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(base::Wide(from).c_str(), base::Wide(to).c_str(), 0)) {
    return base::Fail(base::WindowsError("rename", from + " " + to, ::GetLastError()));
  }
  return {};
}

base::Status setOwner(const std::string&, std::uint32_t, std::uint32_t) {
  // Plugins never run here (nothing can run them under a user of their own),
  // so there is no plugin user to hand a folder to.
  return {};
}

}  // namespace bundle

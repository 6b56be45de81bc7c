/*
 * Implements the same helpers with wide-character Win32 calls, turning handles into C runtime
 * descriptors so that ReadToEnd and AtomicFile work on ints as they do on POSIX. Where POSIX
 * relies on a mode and the umask, this build gives an owner-only access list, through
 * RestrictToOwner, to files and folders whose mode leaves out group and others. Renames are
 * retried briefly while another program holds the target, and the rename's write-through flag
 * takes the place of the directory sync. RemoveTree clears read-only attributes before it removes
 * anything.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/files_platform.h"
#include "base/owner_only_windows.h"
#include "base/random.h"
#include "base/system_error_windows.h"

namespace base {
namespace {

// A C runtime descriptor for a handle from CreateFileW (closing it closes
// the handle), or -1 with the handle closed.
int Descriptor(HANDLE handle, int flags) {
  // _open_osfhandle does not take the handle when it fails, so the handle is closed here; callers
  // then have only the descriptor to manage.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) ::CloseHandle(handle);
  return fd;
}

// Gives a folder just made the owner-only access list.
Status RestrictDirToOwner(const std::wstring& dir, const std::string& name) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and WRITE_DAC lets its
  // access list be replaced.
  HANDLE handle = ::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(WindowsError("chmod", name, ::GetLastError()));
  const Status restricted = RestrictToOwner(handle, name);
  ::CloseHandle(handle);
  return restricted;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes, FinalLink link) {
  const std::wstring wide = Wide(path);
  // Only kRefuse checks for a link; with kFollow, CreateFileW resolves it.
  if (link == FinalLink::kRefuse && IsLink(wide)) {
    return Fail(WindowsError("open", path, ERROR_CANT_ACCESS_FILE));
  }
  // Backup semantics let a folder open too, so a folder reaches the directory check below and
  // reports EISDIR, as the POSIX build does.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(WindowsError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // Information and type are read from the handle before it becomes a descriptor, but their
  // failures are reported only once the Closer owns the descriptor, so every later return closes
  // it.
  const bool known = ::GetFileInformationByHandle(handle, &info);
  const DWORD type = ::GetFileType(handle);
  const int fd = Descriptor(handle, _O_RDONLY | _O_BINARY);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  // Closing the descriptor also closes the handle, on every return below, including after
  // ReadToEnd.
  struct Closer {
    int fd;
    ~Closer() { ::_close(fd); }
  } closer{fd};
  if (!known) return Fail(WindowsError("stat", path, ::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(SystemError("read", path, EISDIR));
  }
  // GetFileType tells disk files from pipes and character devices such as the console, which are
  // refused before any read.
  if (type != FILE_TYPE_DISK) return Failf("read {}: not a regular file", path);
  // The size comes in two 32-bit halves; a high half of 1 and a low half of 16 give 4294967312
  // bytes.
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) return Failf("read {}: file is larger than {} bytes", path, max_bytes);
  return ReadToEnd(fd, path, max_bytes);
}

Status RenameOver(const std::string& from, const std::string& to) {
  const std::wstring wide_from = Wide(from);
  const std::wstring wide_to = Wide(to);
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  // A virus scanner or indexer may hold the target open for a moment
  // without sharing delete access: such a refusal is tried again briefly.
  DWORD code = ERROR_SUCCESS;
  // 20 tries with 25 ms sleeps wait about half a second at most; any error other than denied or
  // shared access stops the loop at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), kFlags)) return {};
    code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::DeleteFileW(wide_from.c_str());
  return Failf("rename {} {}: {}", from, to, WindowsErrorText(code));
}

Status MakeDirAll(const std::string& path, mode_t mode) {
  // Every prefix that ends before a separator, past the drive (C:\) or the
  // share (\\host\share\) the path starts with.
  const std::filesystem::path native(Wide(path));
  // root is the length of the drive or share prefix, and prefixes no longer than it are never
  // created; for C:\a\b, root is 3 and the loop visits C:\a, then the whole path once no separator
  // is left.
  const std::size_t root = native.root_path().wstring().size();
  const std::wstring whole = native.wstring();
  for (std::size_t end = whole.find_first_of(L"\\/", root);;
       end = whole.find_first_of(L"\\/", end + 1)) {
    const std::wstring prefix = whole.substr(0, end);
    if (prefix.size() > root) {
      if (::CreateDirectoryW(prefix.c_str(), nullptr)) {
        // Only a folder made by this call is restricted, and a failed restriction stops the walk;
        // a folder that already exists keeps its access list.
        if (OwnerOnly(mode)) TRY(RestrictDirToOwner(prefix, Narrow(prefix)));
      } else if (const DWORD code = ::GetLastError(); code != ERROR_ALREADY_EXISTS) {
        return Fail(WindowsError("mkdir", Narrow(prefix), code));
      }
    }
    if (end == std::wstring::npos) break;
  }
  // This final check catches a path that exists as a file, which CreateDirectoryW reports only as
  // ERROR_ALREADY_EXISTS.
  const DWORD attrs = ::GetFileAttributesW(whole.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(WindowsError("mkdir", path, ::GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Fail(WindowsError("mkdir", path, ERROR_DIRECTORY));
  return {};
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  constexpr int kAttempts = 64;
  for (int i = 0; i < kAttempts; ++i) {
    std::string tmp = TemporaryName(path);
    // CREATE_NEW fails with ERROR_FILE_EXISTS on a taken name, as O_EXCL does; WRITE_DAC and
    // READ_CONTROL let RestrictToOwner read and replace the access list.
    HANDLE handle = ::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                                  kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS) continue;
      return Fail(WindowsError("open", tmp, code));
    }
    // Group and others have no access list entries of their own: a file
    // meant for its owner alone gets one that names nobody else.
    const Status restricted = OwnerOnly(mode) ? RestrictToOwner(handle, tmp) : Status{};
    const int fd = Descriptor(handle, _O_WRONLY | _O_BINARY);
    if (fd < 0) return Fail(SystemError("open", tmp, errno));
    AtomicFile file(path, std::move(tmp), fd);
    // The restriction result is held until the AtomicFile exists, so a failure returns through its
    // destructor, which closes and deletes the temporary file.
    if (!restricted) return Fail(restricted.error());
    return file;
  }
  return Failf("open {}.tmp.*: no free temporary name", path);
}

AtomicFile::~AtomicFile() {
  if (fd_ < 0) return;
  ::_close(fd_);
  ::DeleteFileW(Wide(tmp_).c_str());
}

Status AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    // _write takes an unsigned count and returns an int, so data goes in chunks of at most 1 GiB;
    // a 3 GiB string takes three calls.
    const unsigned chunk = data.size() > (1u << 30) ? 1u << 30 : static_cast<unsigned>(data.size());
    const int n = ::_write(fd_, data.data(), chunk);
    if (n < 0) return Fail(SystemError("write", tmp_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFile::Commit() {
  // _commit flushes the data to disk before the rename, as fsync does in the POSIX build.
  if (::_commit(fd_) != 0) return Fail(SystemError("sync", tmp_, errno));
  // fd_ is cleared first, so the destructor does nothing after this point; the close failure path
  // deletes the temporary file itself.
  const int fd = std::exchange(fd_, -1);
  if (::_close(fd) != 0) {
    const int errnum = errno;
    ::DeleteFileW(Wide(tmp_).c_str());
    return Fail(SystemError("close", tmp_, errnum));
  }
  // MOVEFILE_WRITE_THROUGH returns once the rename is on disk: there is no
  // folder to flush as on other systems.
  return RenameOver(tmp_, path_);
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t suffix = 0;
    // Eight random bytes make the suffix, printed as 16 hex digits; a name that already exists is
    // drawn again, up to 64 times.
    TRY(RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&suffix), sizeof suffix)));
    const std::wstring dir = (temp / Wide(fmt::format("{}{:016x}", prefix, suffix))).wstring();
    if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_ALREADY_EXISTS) continue;
      return Fail(WindowsError("mkdir", Narrow(dir), code));
    }
    // Unlike MakeDirAll, this always restricts the folder, with no mode to consult.
    TRY(RestrictDirToOwner(dir, Narrow(dir)));
    return Narrow(dir);
  }
  // Reached only after 64 names in a row were already taken.
  return Fail(WindowsError("mkdir", temp.string(), ERROR_ALREADY_EXISTS));
}

void RemoveTree(const std::string& path) {
  const std::filesystem::path root(Wide(path));
  std::error_code ignored;
  // Errors during the walk are ignored; remove_all then removes whatever it can.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    const DWORD attrs = ::GetFileAttributesW(it->path().c_str());
    // Read-only entries are cleared first, because otherwise Windows refuses to delete them.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(it->path().c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    }
  }
  // Errors are ignored here too; whatever cannot be removed stays.
  std::filesystem::remove_all(root, ignored);
}

}  // namespace base

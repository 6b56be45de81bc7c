/*
 * Turns Windows error codes into messages worded like errno texts, and converts between UTF-8 and
 * UTF-16. A few common codes get fixed wording. Others come from FormatMessageW, tried in English
 * first, then in the system's default language, falling back to "error <code>". The text is then
 * trimmed of trailing line breaks and full stops and starts lower-case. WindowsError builds "op
 * path: reason" and marks missing-file codes as kNotExist.
 */
#include "base/system_error_windows.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "base/files.h"

namespace base {

namespace {

// The failures an operator meets most, worded as on every other system so
// that messages (and what matches them) do not depend on the platform.
std::optional<std::string_view> CommonText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_DIRECTORY:
      return "not a directory";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string WindowsErrorText(DWORD code) {
  if (const auto common = CommonText(code)) return std::string(*common);
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With ALLOCATE_BUFFER, FormatMessageW stores a newly allocated pointer into buf, which is why
  // &buf is cast; LocalFree releases it below.
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Systems without the English texts have their own language's.
  if (n == 0)
    n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n != 0 ? Narrow(std::wstring_view(buf, n)) : fmt::format("error {}", code);
  if (buf != nullptr) ::LocalFree(buf);
  // Together with the next step, "The system cannot find the drive specified.\r\n" becomes "the
  // system cannot find the drive specified".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error WindowsError(std::string_view op, std::string_view path, DWORD code) {
  std::string message = fmt::format("{} {}: {}", op, path, WindowsErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error(std::move(message), kNotExist);
  }
  return Error(std::move(message));
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call measures the UTF-16 length and the second fills it; a failed measuring call
  // returns 0 and leaves an empty string.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  // Same measure-then-fill pattern as Wide, in the other direction.
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace base

// Finding interpreters on Windows: the search path with the extensions of
// PATHEXT. Plugins never run here, so no other user has to reach the
// interpreter: a file whose status can be read will do.
#include <windows.h>

#include <filesystem>
#include <string_view>

#include "base/system_error_windows.h"
#include "pluginhost/interpreter.h"

namespace pluginhost {
namespace {

std::wstring Variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The non-empty parts of a list separated by semicolons.
std::vector<std::wstring> Parts(std::wstring_view list) {
  std::vector<std::wstring> parts;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(L';', start), list.size());
    if (end > start) parts.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The first file of that name, with one of the extensions appended, in the
// first of the folders that has one. "python3.13" keeps its ".13": the
// extensions are always appended.
std::optional<std::string> OnSearchPath(std::wstring_view name,
                                        const std::vector<std::wstring>& dirs,
                                        const std::vector<std::wstring>& exts) {
  for (const std::wstring& dir : dirs) {
    for (const std::wstring& ext : exts) {
      const std::filesystem::path candidate =
          std::filesystem::path(dir) / (std::wstring(name) + ext);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return base::Narrow(candidate.wstring());
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> systemInterpreters() {
  const std::vector<std::wstring> dirs = Parts(Variable(L"PATH"));
  const std::wstring pathext = Variable(L"PATHEXT");
  const std::vector<std::wstring> exts = Parts(pathext.empty() ? L".COM;.EXE" : pathext);
  std::vector<std::string> found;
  for (const wchar_t* name : {L"python3.13", L"python3.12", L"python3.11", L"python3", L"python"}) {
    if (auto path = OnSearchPath(name, dirs, exts)) found.push_back(std::move(*path));
  }
  return found;
}

std::optional<mode_t> modeOf(const std::string& path) {
  // No permission bits here: a file that can be looked at counts as one
  // that everybody may read and run.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(base::Wide(path)), ec)) return std::nullopt;
  return 0755;
}

bool reachableByOthers(const std::string& path,
                       const std::function<std::optional<mode_t>(const std::string&)>& mode) {
  return mode(path).has_value();
}

}  // namespace pluginhost

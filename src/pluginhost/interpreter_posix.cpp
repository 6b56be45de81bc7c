// Finding and vetting interpreters on Unix-like hosts: the search path,
// permission bits and the directories above a file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pluginhost/interpreter.h"

namespace pluginhost {
namespace {

// The file of that name in the first directory of PATH that has it as an
// executable, as `which` finds it.
std::optional<std::string> OnSearchPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Whether every directory from `path`'s parent up to the root lets others pass.
bool ParentsPassable(const std::filesystem::path& path,
                     const std::function<std::optional<mode_t>(const std::string&)>& mode) {
  for (std::filesystem::path dir = path.parent_path();; dir = dir.parent_path()) {
    if (dir.empty()) dir = ".";
    const std::optional<mode_t> bits = mode(dir.string());
    if (!bits || (*bits & 0001) == 0) return false;
    if (dir == dir.parent_path() || dir == ".") return true;
  }
}

}  // namespace

std::vector<std::string> systemInterpreters() {
  std::vector<std::string> found;
  for (const char* name : {"python3.13", "python3.12", "python3.11", "python3", "python"}) {
    if (auto path = OnSearchPath(name)) found.push_back(std::move(*path));
  }
  return found;
}

std::optional<mode_t> modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

bool reachableByOthers(const std::string& path,
                       const std::function<std::optional<mode_t>(const std::string&)>& mode) {
  const std::optional<mode_t> bits = mode(path);
  if (!bits || (*bits & 0005) != 0005) return false;
  if (!ParentsPassable(path, mode)) return false;
  // A link may point into a directory that others cannot enter (a venv under
  // /root linked from /usr/local/bin): the target's directories count too.
  // A path that does not resolve has been judged by `mode` already.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  return ec || ParentsPassable(target, mode);
}

}  // namespace pluginhost

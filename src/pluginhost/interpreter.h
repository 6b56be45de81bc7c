// Which Python interpreter runs the plugins: the connector's private one
// when the operator deployed it under the state directory, else a system
// interpreter, new enough and runnable by the instances' own users.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pluginhost {

struct PythonVersion {
  int major = 0;
  int minor = 0;
};

// The oldest interpreter plugins run on.
inline constexpr PythonVersion kMinPython{3, 11};

// The private interpreter below the state directory, and the directory an
// operator deploys it into.
std::string privateInterpreter(const std::string& state_dir);
std::string runtimeDir(const std::string& state_dir);

// The full paths of python3.13, python3.12, python3.11, python3 and python,
// in that order, as the executable search path finds them.
std::vector<std::string> systemInterpreters();

// What the interpreter says its version is, asked with a 1 s limit (the
// child is killed after it); nullopt when it cannot tell.
std::optional<PythonVersion> pythonVersion(const std::string& path);

// The permission bits (mask 0777) of the file, links followed; nullopt when
// its status cannot be read.
std::optional<mode_t> modeOf(const std::string& path);

// Whether users other than the owner can run the file: it is readable and
// executable by others, and every directory above it (both as the path is
// written and as its links resolve) lets others pass.
bool reachableByOthers(const std::string& path,
                       const std::function<std::optional<mode_t>(const std::string&)>& mode);

// The private interpreter when it exists (whatever it is), else the first
// candidate that is at least kMinPython and reachable; empty when none is.
std::string pickInterpreterReachable(
    const std::string& private_path, const std::function<bool(const std::string&)>& exists,
    const std::vector<std::string>& candidates,
    const std::function<std::optional<PythonVersion>(const std::string&)>& version,
    const std::function<bool(const std::string&)>& reachable);

// The choice made with the real file system and interpreters; empty when
// there is none. May run several interpreters, up to 1 s each.
std::string interpreter(const std::string& state_dir);

}  // namespace pluginhost

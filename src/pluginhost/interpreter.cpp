/*
 * Chooses the Python interpreter for plugins and asks an interpreter for its version. interpreter
 * feeds the real file checks, the search-path candidates and pythonVersion into
 * pickInterpreterReachable, which takes all of them as callbacks, so other inputs can be swapped
 * in. The private runtime's paths are derived from the state directory.
 */
#include "pluginhost/interpreter.h"

#include <charconv>
#include <chrono>

#include "base/child.h"
#include "base/text.h"

namespace pluginhost {
namespace {

constexpr auto kVersionProbeLimit = std::chrono::seconds(1);

// Compares major first, then minor: against a 3.11 minimum, 4.0 passes, 3.9 fails and 3.11 passes.
bool AtLeast(const PythonVersion& v, const PythonVersion& min) {
  return v.major > min.major || (v.major == min.major && v.minor >= min.minor);
}

std::optional<int> Decimal(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, overflow and trailing characters: "11" gives 11, while "11rc" and "" give
  // nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string runtimeDir(const std::string& state_dir) {
  return state_dir + "/runtime/python";
}

std::string privateInterpreter(const std::string& state_dir) {
  return runtimeDir(state_dir) + "/bin/python3";
}

std::optional<PythonVersion> pythonVersion(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kVersionProbeLimit);
  // The child prints only major.minor, for example "3.12".
  auto ran =
      base::RunChild(ctx, {.argv = {path, "-c", "import sys;print('%d.%d' % sys.version_info[:2])"},
                           .dir = {},
                           .env = {},
                           .capture_limit = 256});
  // A timed-out child counts as a failure even if it exited 0, which is checked through ctx.Err().
  if (!ran || ran->exit_code != 0 || ctx.Err()) return std::nullopt;
  const std::string_view text = base::TrimSpace(ran->out);
  // Splits at the first dot: "3.12" gives 3 and 12, while "3.12.1" fails because its minor part
  // "12.1" is not a whole number.
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = Decimal(text.substr(0, dot));
  const auto minor = Decimal(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

std::string pickInterpreterReachable(
    const std::string& private_path, const std::function<bool(const std::string&)>& exists,
    const std::vector<std::string>& candidates,
    const std::function<std::optional<PythonVersion>(const std::string&)>& version,
    const std::function<bool(const std::string&)>& reachable) {
  // The private path wins on existence alone, with no version or reachability check.
  if (exists(private_path)) return private_path;
  for (const std::string& candidate : candidates) {
    const std::optional<PythonVersion> v = version(candidate);
    // Candidates are tried in order, so the first acceptable one wins even when a later one is
    // newer. Reachability is only checked once the version passes.
    if (v && AtLeast(*v, kMinPython) && reachable(candidate)) return candidate;
  }
  return "";
}

std::string interpreter(const std::string& state_dir) {
  auto exists = [](const std::string& p) { return modeOf(p).has_value(); };
  auto reachable = [](const std::string& p) { return reachableByOthers(p, modeOf); };
  return pickInterpreterReachable(privateInterpreter(state_dir), exists, systemInterpreters(),
                                  pythonVersion, reachable);
}

}  // namespace pluginhost

#include "pluginhost/interpreter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "support/temp_dir.h"

namespace pluginhost {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// An executable shell script at `path`.
std::string Script(const std::string& path, const std::string& body, mode_t mode = 0755) {
  // Parent directories are created first so nested paths such as open/bin/python3 work.
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(("#!/bin/sh\n" + body + "\n").c_str(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
  return path;
}

// Sets PATH for the life of the object.
class PathIs {
 public:
  // PATH is restored on destruction so a failing test does not leave its PATH for later ones.
  explicit PathIs(const std::string& value) : old_(getenv("PATH")) {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathIs() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The private interpreter wins whenever it exists, without looking at candidates; otherwise
// candidates are tried in order and skipped when the version is unknown, the path isn't reachable,
// or it is older than 3.11 (3.10 is skipped, 4.0 taken).
TEST(InterpreterTest, PickPrefersThePrivateOneThenTheFirstGoodCandidate) {
  const std::map<std::string, std::optional<PythonVersion>> versions = {
      {"/a/python3.13", std::nullopt},
      {"/a/python3.12", PythonVersion{3, 12}},
      {"/b/python3.11", PythonVersion{3, 11}},
      {"/b/python3", PythonVersion{3, 10}},
      {"/c/python", PythonVersion{4, 0}}};
  // versions.at throws for a path not in the map, so every candidate of every case must be listed.
  auto version = [&](const std::string& p) { return versions.at(p); };
  struct Case {
    std::string name;
    bool private_exists;
    std::vector<std::string> candidates;
    std::set<std::string> reachable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"private wins unasked", true, {"/a/python3.12"}, {}, "/state/runtime/python/bin/python3"},
      {"unknown version skipped",
       false,
       {"/a/python3.13", "/a/python3.12"},
       {"/a/python3.13", "/a/python3.12"},
       "/a/python3.12"},
      {"unreachable skipped",
       false,
       {"/a/python3.12", "/b/python3.11"},
       {"/b/python3.11"},
       "/b/python3.11"},
      {"too old skipped",
       false,
       {"/b/python3", "/c/python"},
       {"/b/python3", "/c/python"},
       "/c/python"},
      {"nothing qualifies",
       false,
       {"/a/python3.13", "/b/python3"},
       {"/a/python3.13", "/b/python3"},
       ""},
      {"no candidates", false, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = pickInterpreterReachable(
        "/state/runtime/python/bin/python3", [&](const std::string&) { return c.private_exists; },
        c.candidates, version, [&](const std::string& p) { return c.reachable.contains(p); });
    EXPECT_EQ(got, c.want);
  }
}

// Only a plain major.minor is read, with surrounding spaces and CR trimmed; extra words, a missing
// minor, a non-number, a failing exit or a script that hangs all give nothing.
TEST(InterpreterTest, PythonVersionReadsOnlyAPlainMajorDotMinor) {
  TempDir dir;
  struct Case {
    std::string body;
    std::optional<std::pair<int, int>> want;
  };
  const std::vector<Case> cases = {
      {"echo 3.11", std::pair{3, 11}},    {"printf ' 3.12\\r\\n'", std::pair{3, 12}},
      {"echo Python 3.11", std::nullopt}, {"echo 3", std::nullopt},
      {"echo 3.x", std::nullopt},         {"echo 3.11; exit 1", std::nullopt},
      {"exec sleep 10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto started = std::chrono::steady_clock::now();
    const auto got = pythonVersion(Script(dir.File("py"), c.body));
    // The sleeping script must be cut off: every case finishes within five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::pair(got->major, got->minor), *c.want);
    }
  }
  // A missing file gives no version.
  EXPECT_FALSE(pythonVersion(dir.File("missing")).has_value());
  // The interpreter that runs the tests qualifies.
  const auto real = pythonVersion("/usr/bin/python3");
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->major, 3);
}

TEST(InterpreterTest, SystemInterpretersFollowTheSearchPathInNameOrder) {
  TempDir first, second;
  Script(first.File("python3"), "true");
  Script(first.File("python3.13"), "true", 0644);  // not executable
  Script(second.File("python3.12"), "true");
  Script(second.File("python3"), "true");
  PathIs path(first.path() + ":" + second.path());
  // Each name resolves to its first executable on PATH, so second's python3 is shadowed by first's
  // and the unrunnable python3.13 is dropped; python3.12 is listed before python3.
  EXPECT_EQ(systemInterpreters(),
            (std::vector<std::string>{second.File("python3.12"), first.File("python3")}));
}

// Plugins run as other users: every directory up to the root, as written and
// as links resolve, must let them pass.
TEST(InterpreterTest, ReachableByOthersWalksEveryDirectoryAbove) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string open = Script(tmp.File("open/bin/python3"), "true");
  const std::string closed = Script(tmp.File("home/bin/python3"), "true");
  ::chmod(tmp.File("home").c_str(), 0700);
  // 0750 gives others no execute bit on the file itself.
  const std::string private_file = Script(tmp.File("open/bin/mine"), "true", 0750);
  fs::create_directories(tmp.File("links"));
  // Links are judged by where they resolve: the link into home fails even though links/ is open,
  // while the link to open/bin passes.
  fs::create_symlink(closed, tmp.File("links/python3"));
  fs::create_symlink(open, tmp.File("links/python-open"));
  EXPECT_TRUE(reachableByOthers(open, modeOf));
  EXPECT_FALSE(reachableByOthers(closed, modeOf));
  EXPECT_FALSE(reachableByOthers(private_file, modeOf));
  EXPECT_FALSE(reachableByOthers(tmp.File("links/python3"), modeOf));
  EXPECT_TRUE(reachableByOthers(tmp.File("links/python-open"), modeOf));
  EXPECT_FALSE(reachableByOthers(tmp.File("nothing"), modeOf));
}

TEST(InterpreterTest, InterpreterUsesThePrivateOneWhenDeployed) {
  TempDir state, bin;
  PathIs path(bin.path());
  // No private runtime and no python3 on the empty PATH gives an empty answer.
  EXPECT_EQ(interpreter(state.path()), "");
  // A private interpreter that fails and can't be run is still chosen, so only its presence is
  // checked.
  Script(privateInterpreter(state.path()), "exit 1", 0600);
  EXPECT_EQ(interpreter(state.path()), state.path() + "/runtime/python/bin/python3");
  EXPECT_EQ(runtimeDir(state.path()), state.path() + "/runtime/python");
}

}  // namespace
}  // namespace pluginhost

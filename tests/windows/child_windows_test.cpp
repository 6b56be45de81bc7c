#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/child.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The probe is built beside the test program.
std::filesystem::path ProbeDir() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

std::string Probe() { return (ProbeDir() / "child_probe.exe").string(); }

Result<ChildOutcome> RunProbe(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                         const Context& ctx = Context::Background()) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  return RunChild(ctx, spec);
}

// Each argument must come back exactly: the command line is one string on
// Windows and the program splits it again by the C runtime's rules.
TEST(ChildWindowsTest, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "two\\\\ \\\"mixed\"",
      "tab\there", "C:\\Program Files\\x\\", "кириллица", "%PATH%", "a&b|c>d",
  };
  std::vector<std::string> argv = {Probe(), "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = RunProbe(argv);
  ASSERT_TRUE(ran) << ran.error().message();
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\r\n";
  EXPECT_EQ(ran->out, expected);
  EXPECT_EQ(ran->exit_code, 0);
}

TEST(ChildWindowsTest, EnvironmentStatusAndStreams) {
  auto env = RunProbe({Probe(), "env", "CONNECTOR_PROBE"}, {{"CONNECTOR_PROBE", "given value"}});
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->out, "given value");

  auto failed = RunProbe({Probe(), "exit", "7"});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->exit_code, 7);
  EXPECT_EQ(failed->err, "ending with 7\r\n");
  EXPECT_EQ(DescribeExit(*failed), "exit status 7");

  // Standard input is empty, never the connector's own.
  auto input = RunProbe({Probe(), "stdin"});
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(input->out, "0");
}

// Output past the limit is read and dropped, so a chatty program never
// blocks on a full pipe.
TEST(ChildWindowsTest, OutputBeyondTheCaptureLimitIsDropped) {
  ChildSpec spec;
  spec.argv = {Probe(), "flood", std::to_string(3 << 20)};
  spec.capture_limit = 1 << 20;
  auto ran = RunChild(Context::Background(), spec);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out.size(), std::size_t{1} << 20);
}

// When the context ends, the program and everything it started are gone
// before RunChild returns.
TEST(ChildWindowsTest, DeadlineKillsTheWholeTree) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  const auto started = std::chrono::steady_clock::now();
  auto ran = RunProbe({Probe(), "tree"}, {}, ctx);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const DWORD grandchild = std::stoul(ran->out);
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  if (h != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << "the grandchild outlived the deadline";
    ::CloseHandle(h);
  }
}

// Programs named without a folder come from PATH, with PATHEXT's
// extensions, and never from the current folder; batch files are refused.
TEST(ChildWindowsTest, ProgramLookup) {
  const testing_support::TempDir elsewhere;
  std::ofstream(elsewhere.File("tool.bat")) << "@echo hello\r\n";
  const std::string probe_dir = ProbeDir().string();
  struct Case {
    std::string program;
    std::string path;
    bool found;
  } cases[] = {
      {"child_probe", probe_dir, true},
      {"child_probe.exe", elsewhere.path() + ";" + probe_dir, true},
      {"child_probe", elsewhere.path(), false},
      {"tool", elsewhere.path(), false},
      {"tool.bat", elsewhere.path(), false},
      {elsewhere.File("tool.bat"), "", false},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {c.program, "exit", "0"};
    spec.env = {{"PATH", c.path}, {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}};
    spec.dir = probe_dir;  // the current folder holds the probe, and is not searched
    auto ran = RunChild(Context::Background(), spec);
    EXPECT_EQ(ran.has_value(), c.found) << c.program << " with PATH=" << c.path;
    if (!ran) {
      EXPECT_NE(ran.error().message().find(c.program), std::string::npos) << ran.error().message();
    }
  }
}

}  // namespace
}  // namespace base

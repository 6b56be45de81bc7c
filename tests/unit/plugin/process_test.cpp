#include "plugin/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "plugin/channel.h"
#include "support/temp_dir.h"
#include "unit/plugin/runtime_util.h"

namespace plugin {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::Children;
using testing::Eventually;
using testing::OpenFds;

// Everything the child wrote to its standard output until it ended.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

Spec Shell(const std::string& script) {
  Spec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

class ProcessTest : public testing::NothingLeftTest {};

TEST_F(ProcessTest, RefusesAnotherUserWithoutThePrivilege) {
  Spec spec = Shell("exit 0");
  spec.uid = spec.gid = 61000;
  for (const std::string reason : {"", "plugins are not supported here"}) {
    auto started = Starter{Privilege{false, reason}}.Start(base::Context::Background(), spec);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().Is(kCannotIsolate));
    EXPECT_EQ(started.error().message(),
              "cannot run plugins isolated: " +
                  (reason.empty() ? "this process cannot change a child's user" : reason));
    EXPECT_TRUE(Children().empty());
  }
  // Without a change of user the same starter runs the child.
  spec.uid = spec.gid = 0;
  auto started = Starter{Privilege{false, ""}}.Start(base::Context::Background(), spec);
  ASSERT_TRUE(started) << started.error().message();
  ReadAll((*started)->stdout_fd());  // until it exits
  (*started)->Stop();
  EXPECT_TRUE((*started)->Wait());
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
  testing_support::TempDir dir;
  ::setenv("CONNECTOR_TEST_INHERITED", "yes", 1);
  const std::string script = "echo \"$CONNECTOR_TEST_INHERITED|$ONLY|$(pwd)\"";
  const struct {
    std::optional<std::vector<std::string>> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "yes||" + dir.path() + "\n"},
      {std::vector<std::string>{"ONLY=1"}, "|1|" + dir.path() + "\n"},
  };
  for (const auto& c : cases) {
    Spec spec = Shell(script);
    spec.dir = dir.path();
    spec.env = c.env;
    auto proc = Starter{}.Start(base::Context::Background(), spec);
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_EQ(ReadAll((*proc)->stdout_fd()), c.want);
    (*proc)->Stop();
  }
  ::unsetenv("CONNECTOR_TEST_INHERITED");
}

TEST_F(ProcessTest, StartErrorsLeaveNothingOpen) {
  const struct {
    std::string path;
    std::string dir;
    std::string want;
  } cases[] = {
      {"/nonexistent/plugin", "", "start /nonexistent/plugin: exec: no such file or directory"},
      {"no-such-program-here", "", "start no-such-program-here: executable file not found in $PATH"},
      {"/bin/sh", "/nonexistent", "start /bin/sh: chdir: no such file or directory"},
      {"/etc", "", "start /etc: exec: permission denied"},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.path = c.path;
    spec.dir = c.dir;
    auto started = Starter{}.Start(base::Context::Background(), spec);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
  }
}

TEST_F(ProcessTest, ExitStatus) {
  const struct {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto proc = Starter{}.Start(base::Context::Background(), Shell(c.script));
    ASSERT_TRUE(proc);
    // The exit is seen and the child reaped without a Stop.
    EXPECT_TRUE(Eventually([&] { return (*proc)->exited().stop_requested(); }));
    EXPECT_TRUE((*proc)->Exited());
    (*proc)->Stop();
    auto status = (*proc)->Wait();
    EXPECT_EQ(status ? "" : status.error().message(), c.want);
    EXPECT_TRUE((*proc)->Exited());
  }
}

// A child that ignores both the end of its input and SIGTERM is killed after
// the grace period; concurrent Stops wait for the same reaping.
TEST_F(ProcessTest, StopKillsAChildThatIgnoresTheRequestToEnd) {
  Starter starter;
  starter.grace_duration = milliseconds(300);
  auto proc = starter.Start(base::Context::Background(),
                            testing::PythonSpec("silent.py", {"--ignore-term"}));
  ASSERT_TRUE(proc);
  char c;
  ASSERT_EQ(::read((*proc)->stderr_fd(), &c, 1), 1);  // its handler is in place
  const auto begin = std::chrono::steady_clock::now();
  auto other = std::async(std::launch::async, [&] { (*proc)->Stop(); });
  (*proc)->Stop();
  other.get();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(300));
  EXPECT_EQ((*proc)->Wait().error().message(), "signal: killed");
  EXPECT_EQ((*proc)->stdin_fd(), -1);
}

TEST_F(ProcessTest, EndOfTheContextKillsTheChild) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto proc = Starter{}.Start(ctx, Shell("exec sleep 100"));
  ASSERT_TRUE(proc);
  cancel();
  EXPECT_EQ(ReadAll((*proc)->stdout_fd()), "");  // ends because the child died
  (*proc)->Stop();
  EXPECT_EQ((*proc)->Wait().error().message(), "signal: killed");
}

// The plugin's own children are in its process group and end with it, even
// when they ignore SIGTERM and the plugin itself has already exited.
TEST_F(ProcessTest, StopEndsThePluginsOwnChildren) {
  Starter starter;
  starter.grace_duration = milliseconds(200);
  auto proc = starter.Start(base::Context::Background(),
                            Shell("trap '' TERM; sleep 100 >/dev/null & echo $!"));
  ASSERT_TRUE(proc);
  const pid_t grandchild = std::stoi(ReadAll((*proc)->stdout_fd()));
  EXPECT_EQ(::getpgid(grandchild), (*proc)->pid());
  (*proc)->Stop();
  EXPECT_TRUE(Eventually([&] { return testing::Gone(grandchild); }));
}

// Under a user of its own, whatever the child started ends with it, also a
// process that left its group for a session of its own.
TEST_F(ProcessTest, EndsEveryProcessOfItsUser) {
  const Privilege priv = DetectPrivilege();
  if (!priv.can_switch_uid) GTEST_SKIP() << "this process cannot switch users";
  Spec spec = Shell("setsid sh -c 'echo $$; exec sleep 100' & sleep 0.2");
  spec.uid = spec.gid = testing::PluginUid();
  auto proc = Starter{priv}.Start(base::Context::Background(), spec);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string line;
  for (char c; ::read((*proc)->stdout_fd(), &c, 1) == 1 && c != '\n';) line += c;
  const pid_t escaped = std::stoi(line);
  EXPECT_EQ(::getsid(escaped), escaped);
  (*proc)->Stop();
  EXPECT_TRUE(Eventually([&] { return testing::Gone(escaped); }));
  // The sleeper held the child's standard output: it is closed now.
  EXPECT_FALSE((*proc)->OutputHeldOpen(std::chrono::seconds(1)));
}

TEST_F(ProcessTest, ChildInheritsOnlyItsThreeStreams) {
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  auto proc = Starter{}.Start(base::Context::Background(), Shell("ls /proc/self/fd"));
  ::close(stray);
  ASSERT_TRUE(proc);
  // 0, 1, 2 and the directory ls reads.
  EXPECT_EQ(ReadAll((*proc)->stdout_fd()), "0\n1\n2\n3\n");
  (*proc)->Stop();
}

// A child started under its own user really runs as that user: no
// supplementary groups, no way to regain privileges, and no access to the
// connector's files.
TEST_F(ProcessTest, RunsIsolatedUnderItsOwnUser) {
  if (!DetectPrivilege().can_switch_uid) GTEST_SKIP() << "this process cannot switch users";
  testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string secret = dir.Write("secret", "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

  Spec spec = testing::PythonSpec("echo.py");
  spec.uid = spec.gid = testing::PluginUid();
  spec.dir = dir.path();
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  Starter starter{DetectPrivilege()};
  auto started = starter.Start(base::Context::Background(), spec);
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<Process> proc = std::move(*started);
  auto conn = Conn::New(proc->stdout_fd(), proc->stdin_fd(), proc, nullptr);
  auto tool = [&](const std::string& name, json args) {
    return conn->Call(base::Context::Background(), "tools/call",
                      {{"name", name}, {"arguments", std::move(args)}});
  };
  auto who = tool("env", json::object());
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ((*who)["uid"], testing::PluginUid());
  EXPECT_EQ((*who)["gid"], testing::PluginUid());
  EXPECT_EQ((*who)["groups"], json::array());
  EXPECT_EQ((*who)["no_new_privs"], 1);
  EXPECT_EQ((*who)["cwd"], dir.path());
  EXPECT_EQ((*who)["pgid"], (*who)["pid"]);
  EXPECT_EQ((*who)["env"], json({{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}));
  EXPECT_EQ((*who)["fds"], json({0, 1, 2, 3}));  // 3: the directory it lists
  auto read = tool("read", {{"path", secret}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["error"], "PermissionError");
  conn->Close();
  proc->Stop();
}

}  // namespace
}  // namespace plugin

// Plugins that misbehave once they are running: a flood of the largest
// frames, a closed standard output, a tree of children left behind, a flood
// of standard error. While one misbehaves, another instance keeps answering;
// the connector's memory stays bounded; after Stop nothing of the plugin is
// left: no process, no descriptor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin/instance.h"
#include "support/temp_dir.h"
#include "unit/plugin/runtime_util.h"

namespace plugin {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::Gone;
using testing::PidsIn;

// Resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Processes running as `uid`.
int ProcessesOf(uid_t uid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid && !Gone(std::stoi(name))) ++n;
  }
  return n;
}

InstanceConfig Config(const std::string& slug, Spec spec) {
  InstanceConfig cfg;
  cfg.guid = "01HZX5QJ7M9T2K4B";
  cfg.slug = slug;
  cfg.spec = std::move(spec);
  cfg.start_backoff = milliseconds(100);
  cfg.max_backoff = milliseconds(400);
  cfg.call_timeout = std::chrono::seconds(10);
  return cfg;
}

// Calls the well-behaved instance without pause until told to stop.
class SteadyCaller {
 public:
  explicit SteadyCaller(Instance& inst)
      : thread_([this, &inst](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto begin = std::chrono::steady_clock::now();
            auto echoed = inst.CallTool(base::Context::Background(), "echo", {{"n", calls_.load()}});
            slowest_ = std::max(slowest_.load(), std::chrono::steady_clock::now() - begin);
            ++(echoed ? calls_ : failures_);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  int calls() const { return calls_; }
  int failures() const { return failures_; }
  std::chrono::steady_clock::duration slowest() const { return slowest_; }

 private:
  std::atomic<int> calls_{0};
  std::atomic<int> failures_{0};
  std::atomic<std::chrono::steady_clock::duration> slowest_{};
  std::jthread thread_;
};

class MisbehavingPluginTest : public testing::NothingLeftTest {};

TEST_F(MisbehavingPluginTest, AnotherInstanceKeepsAnsweringAndNothingIsLeftAfterStop) {
  const Privilege priv = DetectPrivilege();
  const Starter starter{priv};
  Instance steady(starter, nullptr, Config("steady", testing::PythonSpec("echo.py")));
  ASSERT_TRUE(steady.Start(base::Context::Background()));

  for (const std::string mode : {"frames", "mute", "tree", "stderr"}) {
    SCOPED_TRACE(mode);
    testing_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // for the plugin's user
    const std::string pids = dir.File("pids");
    Spec spec = testing::PythonSpec("rogue.py", {mode, pids});
    // Under a user of its own where this process may switch users, as the
    // plugin manager runs plugins; otherwise as this process's user.
    if (priv.can_switch_uid) spec.uid = spec.gid = testing::PluginUid();
    Instance rogue(starter, nullptr, Config("rogue", spec));

    const long rss_before = ResidentKiB();
    long rss_peak = rss_before;
    SteadyCaller caller(steady);
    ASSERT_TRUE(rogue.Start(base::Context::Background()));
    for (int i = 0; i < 30; ++i) {  // three seconds of misbehaviour
      std::this_thread::sleep_for(milliseconds(100));
      rss_peak = std::max(rss_peak, ResidentKiB());
    }
    caller.Stop();
    rogue.Stop();

    EXPECT_EQ(caller.failures(), 0);
    EXPECT_GT(caller.calls(), 0);
    // A plugin's frames are read one at a time: whatever it sends, the
    // connector holds a few frames of 8 MiB (and the sanitizers' quarantine
    // of freed memory), not all that was sent.
    EXPECT_LT(rss_peak - rss_before, 512 * 1024) << "KiB";
    RecordProperty(mode + "_slowest_call_ms",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(caller.slowest()).count()));
    RecordProperty(mode + "_resident_growth_kib", static_cast<int>(rss_peak - rss_before));
    RecordProperty(mode + "_calls", caller.calls());
    RecordProperty(mode + "_restarts", rogue.State().restarts);

    ASSERT_FALSE(PidsIn(pids).empty());
    for (pid_t pid : PidsIn(pids)) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << pid;
    if (priv.can_switch_uid) {
      EXPECT_EQ(ProcessesOf(testing::PluginUid()), 0);
    }
    EXPECT_EQ(rogue.State().status, Status::kStopped);
  }
  steady.Stop();
}

}  // namespace
}  // namespace plugin

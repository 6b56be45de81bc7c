/*
 * Runs hosted plugin instances through the PluginManager of a HostFixture: their start under a
 * user of their own with a bare environment, what Sync restarts, how reading times order Syncs,
 * how failures are reported and retried, and restart after a plugin is killed. Each test syncs a
 * configuration, then reads Reports and calls tools through Instance(slug).CallTool; all tests
 * skip where plugins can't be isolated.
 */
#include "pluginhost/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "host_fixture.h"

namespace pluginhost {
namespace {

using namespace std::chrono_literals;
using pluginhost_test::HostFixture;
using pluginhost_test::kFirstId;
using pluginhost_test::kSecondId;

// The plugins of these tests run under users of their own.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pluginhost_test::CanIsolate())
      GTEST_SKIP() << "needs root or CAP_SETUID, CAP_SETGID and CAP_CHOWN";
  }

  void Sync(std::vector<config::PluginInstance> plugins) {
    cfg_.plugins = std::move(plugins);
    host_.manager().Sync(cfg_);
  }
  // The reports are kept in reports_ so the returned reference stays valid until the next Report
  // call; an unknown slug adds a failure and returns an empty report.
  const InstanceReport& Report(const std::string& slug) {
    reports_ = host_.manager().Reports();
    for (const InstanceReport& r : reports_) {
      if (r.slug == slug) return r;
    }
    static const InstanceReport none;
    ADD_FAILURE() << "no report for " << slug;
    return none;
  }
  // Null args become an empty object; a missing instance or failed call yields null after failing
  // the test.
  nlohmann::json Call(const std::string& slug, const std::string& tool, nlohmann::json args = {}) {
    auto inst = host_.manager().Instance(slug);
    EXPECT_TRUE(inst) << slug;
    if (!inst) return nullptr;
    auto got = inst->CallTool(base::Context::Background(), tool,
                              args.is_null() ? nlohmann::json::object() : args);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(nullptr);
  }
  // Waits until the instance with `slug` reports `status`.
  bool WaitFor(const std::string& slug, const std::string& status) {
    // 200 tries 50 ms apart, about ten seconds.
    for (int i = 0; i < 200; ++i) {
      if (Report(slug).status == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  HostFixture host_;
  config::Config cfg_;
  std::vector<InstanceReport> reports_;
};

TEST_F(ManagerTest, StartsUnderItsOwnUserWithNothingButItsEnvironment) {
  // Set in the test process so the check below proves the plugin's environment is not inherited.
  setenv("MANAGER_TEST_SECRET", "leaks-if-inherited", 1);
  config::PluginInstance entry = HostFixture::Entry(kFirstId, "first");
  // The empty greeting is filled with the default "hello" while delay_ms 0 is kept as given.
  entry.config = {{"greeting", ""}, {"delay_ms", 0}};
  Sync({entry});
  const InstanceReport& r = Report("first");
  EXPECT_EQ(r.status, "running") << r.last_error;
  EXPECT_EQ(r.tools,
            (std::vector<std::string>{"echo", "look", "write", "whoami", "sleep", "fail"}));
  EXPECT_EQ(r.read_only, (std::vector<std::string>{"echo", "look", "whoami", "sleep"}));
  EXPECT_EQ(r.vision, (std::vector<std::string>{"look"}));

  const nlohmann::json who = Call("first", "whoami");
  EXPECT_EQ(who["uid"], 61000);
  EXPECT_EQ(who["gid"], 61000);
  EXPECT_EQ(who["groups"], nlohmann::json::array());
  // All capability sets of the plugin process must be empty.
  for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
    EXPECT_EQ(who["caps"][set], "0000000000000000") << set;
  }
  const std::string home = host_.state_dir() + "/instances/" + kFirstId;
  EXPECT_EQ(who["cwd"], home);
  const nlohmann::json env = who["env"];
  EXPECT_EQ(env["HOME"], home);
  EXPECT_EQ(env["TMPDIR"], home);
  EXPECT_EQ(env["VORN_INSTANCE"], kFirstId);
  EXPECT_EQ(env["VORN_SLUG"], "first");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
  EXPECT_TRUE(env["PYTHONPATH"].get<std::string>().starts_with(host_.state_dir() + "/plugins/"));
  // Defaults fill the empty string, not 0.
  EXPECT_EQ(nlohmann::json::parse(env["VORN_CONFIG"].get<std::string>()),
            (nlohmann::json{{"greeting", "hello"}, {"delay_ms", 0}}));
  EXPECT_FALSE(env.contains("MANAGER_TEST_SECRET"));
  // The plugin gets no PATH at all, not even the fixture's.
  EXPECT_FALSE(env.contains("PATH"));
  EXPECT_TRUE(std::filesystem::exists(home + "/watermark"));
  unsetenv("MANAGER_TEST_SECRET");
}

// What Sync does to a running instance, by what changed in its entry.
TEST_F(ManagerTest, SyncRestartsOnlyForWhatMatters) {
  config::PluginInstance entry = HostFixture::Entry(kFirstId, "first");
  Sync({entry});
  ASSERT_EQ(Report("first").status, "running") << Report("first").last_error;
  auto pid = [&] { return Call("first", "whoami")["pid"]; };
  const nlohmann::json before = pid();

  entry.alias = "Renamed";
  Sync({entry});
  EXPECT_EQ(Report("first").alias, "Renamed");
  EXPECT_EQ(pid(), before) << "an alias change restarted the plugin";

  entry.config = {{"greeting", "hi"}};
  Sync({entry});
  EXPECT_NE(pid(), before) << "a setting change did not restart the plugin";
  EXPECT_EQ(Call("first", "echo")["greeting"], "hi");

  entry.enabled = false;
  Sync({entry});
  EXPECT_TRUE(host_.manager().Reports().empty());
  EXPECT_EQ(host_.manager().Instance("first"), nullptr);
}

// The run loop may sync with a reading of the file taken before an admin
// save wrote and synced a newer one: that older reading must not undo it.
TEST_F(ManagerTest, AnOlderReadingNeverUndoesANewerOne) {
  using Stamp = std::filesystem::file_time_type;
  // Readings one second apart: applying t2, then ignoring t1, then reapplying t2 and applying t3.
  const Stamp t1 = Stamp::clock::now(), t2 = t1 + 1s, t3 = t2 + 1s;
  pluginhost::PluginManager& m = host_.manager();
  config::Config with, without;
  with.plugins = {HostFixture::Entry(kFirstId, "tools")};
  m.Sync(with, t2);
  ASSERT_NE(m.Instance("tools"), nullptr);
  m.Sync(without, t1);
  EXPECT_NE(m.Instance("tools"), nullptr) << "an older reading stopped the instance";
  m.Sync(without, t2);  // the same reading again applies
  EXPECT_EQ(m.Instance("tools"), nullptr);
  m.Sync(with, t3);
  EXPECT_NE(m.Instance("tools"), nullptr);
  m.Sync(without);  // no reading time: always applied
  EXPECT_EQ(m.Instance("tools"), nullptr);
}

// An uninstalled version fails with a message naming 2.0.0, and Check returns that same message;
// installing 2.0.0 lets the next Sync start it.
TEST_F(ManagerTest, FailuresAreReportedAndRetriedOnTheNextSync) {
  config::PluginInstance missing = HostFixture::Entry(kFirstId, "first");
  missing.version = "2.0.0";
  config::PluginInstance twin = HostFixture::Entry(kSecondId, "first");
  Sync({missing});
  InstanceReport r = Report("first");
  EXPECT_EQ(r.status, "failed");
  EXPECT_NE(r.last_error.find("2.0.0"), std::string::npos) << r.last_error;
  EXPECT_EQ(host_.manager().Instance("first"), nullptr);
  auto checked = host_.manager().Check(base::Context::Background(), kFirstId);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), r.last_error);

  host_.Install("2.0.0");
  Sync({missing});
  EXPECT_EQ(Report("first").status, "running") << Report("first").last_error;

  // Two entries with one slug: the one the configuration flags never runs,
  // and a lookup by entry never finds the other's process.
  Sync({missing, twin});
  const auto reports = host_.manager().Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(host_.manager().InstanceOf(twin), nullptr);

  // An id no entry has is reported as not running.
  auto unknown = host_.manager().Check(base::Context::Background(), "01HZX3K4M5N6P7QA");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "instance 01HZX3K4M5N6P7QA is not running");
}

TEST_F(ManagerTest, AModifiedInstallationFailsItsInstances) {
  const bundle::Installed installed = host_.store().Resolve("hosted", "1.0.0").value();
  // Appending to main.py of the installed bundle makes the next start find it changed.
  std::ofstream(installed.dir + "/main.py", std::ios::app) << "\n# changed\n";
  Sync({HostFixture::Entry(kFirstId, "first")});
  const InstanceReport& r = Report("first");
  EXPECT_EQ(r.status, "failed");
  EXPECT_NE(r.last_error.find("has been modified since it was installed"), std::string::npos)
      << r.last_error;
}

TEST_F(ManagerTest, NoInterpreterIsSaidInTheOperatorsWords) {
  const std::string path = getenv("PATH");
  // The state directory holds no python, and no private runtime exists, so no interpreter is
  // found.
  setenv("PATH", host_.state_dir().c_str(), 1);
  Sync({HostFixture::Entry(kFirstId, "first")});
  setenv("PATH", path.c_str(), 1);
  const InstanceReport& r = Report("first");
  EXPECT_EQ(r.status, "failed");
  // The operator-facing message asks for Python 3.11 or newer and ends with the directory where
  // the private runtime would go.
  EXPECT_NE(r.last_error.find("нужен Python 3.11 или новее"), std::string::npos) << r.last_error;
  EXPECT_TRUE(r.last_error.ends_with(host_.state_dir() + "/runtime/python")) << r.last_error;
}

// A plugin killed in the middle of a call fails that call with the channel's
// message and is started again by its supervisor.
TEST_F(ManagerTest, APluginKilledDuringACallIsRestarted) {
  Sync({HostFixture::Entry(kFirstId, "first")});
  const int pid = Call("first", "whoami")["pid"];
  auto inst = host_.manager().Instance("first");
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGKILL);
  });
  auto slow = inst->CallTool(base::Context::Background(), "sleep", {{"ms", 5000}});
  killer.join();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "plugin closed the channel");
  // Up to 100 checks 50 ms apart for at least one restart and a running status.
  for (int i = 0; i < 100 && (Report("first").restarts == 0 || Report("first").status != "running");
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Report("first").status, "running");
  EXPECT_GE(Report("first").restarts, 1);
  // The restarted plugin is a new process.
  EXPECT_NE(Call("first", "whoami")["pid"], pid);
}

}  // namespace
}  // namespace pluginhost

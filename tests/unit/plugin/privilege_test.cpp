#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "plugin/privilege_linux.h"
#include "support/child.h"
#include "unit/plugin/runtime_util.h"

namespace plugin {
namespace {

using nlohmann::json;

constexpr uint64_t Cap(int cap) {
  return uint64_t{1} << cap;
}

constexpr uint64_t kSwitch = Cap(CAP_SETUID) | Cap(CAP_SETGID);
constexpr uint64_t kDirectory = Cap(CAP_CHOWN) | Cap(CAP_FOWNER) | Cap(CAP_DAC_OVERRIDE);
const std::string kCannotSwitch =
    "the connector has neither root rights nor the CAP_SETUID and CAP_SETGID capabilities, so "
    "it cannot start a plugin under its own user";

std::string Lacks(const std::string& names) {
  return "the connector can switch users but lacks " + names +
         ", which it needs to give each plugin a directory of its own";
}

TEST(PrivilegeTest, DecisionFromCapabilities) {
  const struct {
    uint64_t caps;
    std::string reason;  // empty: may switch
  } cases[] = {
      {0, kCannotSwitch},
      {Cap(CAP_SETUID) | kDirectory, kCannotSwitch},
      {Cap(CAP_SETGID) | kDirectory, kCannotSwitch},
      {~Cap(CAP_SETUID), kCannotSwitch},
      {kSwitch, Lacks("CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_FOWNER")},
      {kSwitch | Cap(CAP_CHOWN), Lacks("CAP_DAC_OVERRIDE and CAP_FOWNER")},
      {kSwitch | Cap(CAP_CHOWN) | Cap(CAP_DAC_OVERRIDE), Lacks("CAP_FOWNER")},
      {kSwitch | kDirectory, ""},
      {0x1fffeffffffULL, ""},  // what root has
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const Privilege priv = PrivilegeFromCapabilities(c.caps);
    EXPECT_EQ(priv.can_switch_uid, c.reason.empty());
    EXPECT_EQ(priv.reason, c.reason);
  }
}

// This process's effective capabilities.
uint64_t OwnCapabilities() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// The connector's user in these tests; plugins run as testing::PluginUid().
uint32_t ConnectorUid() {
  return 62000 + static_cast<uint32_t>(::getpid()) % 1000;
}

// The probe's report on starting the echo plugin under testing::PluginUid(): run as
// ConnectorUid() holding exactly `caps` (setpriv's names, e.g. ",+setuid"),
// or as this test process when `caps` is none.
json Probe(const std::optional<std::string>& caps) {
  std::vector<std::string> argv;
  if (caps) {
    const std::string user = std::to_string(ConnectorUid());
    const std::string set = "-all" + *caps;
    argv = {"/usr/bin/setpriv", "--reuid=" + user,   "--regid=" + user,
            "--clear-groups",   "--inh-caps=" + set, "--ambient-caps=" + set};
  }
  argv.push_back(CONNECTOR_START_PROBE);
  argv.push_back(std::to_string(testing::PluginUid()));
  const auto run = testing_support::RunProgram(argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return json::parse(run.out, nullptr, false);
}

// Whether this process can give another user the capabilities under test.
bool CanGrantCapabilities() {
  const uint64_t needed = kSwitch | kDirectory | Cap(CAP_SETPCAP);
  return (OwnCapabilities() & needed) == needed && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// A plugin runs with no capabilities at all, whatever the connector was
// given to start it under its own user: root, or another user with exactly
// the capabilities it needs (as a service unit's AmbientCapabilities gives
// them), which the kernel does not take away on a switch between users.
TEST(PrivilegeTest, PluginRunsWithoutCapabilities) {
  if (!CanGrantCapabilities()) GTEST_SKIP() << "needs root to set up users with capabilities";
  const std::string kNone = "0000000000000000";
  const struct {
    const char* name;
    std::optional<std::string> caps;  // none: as this process (root)
    bool bounding_emptied;            // only with CAP_SETPCAP
  } cases[] = {
      {"as another user", ",+setuid,+setgid,+chown,+fowner,+dac_override", false},
      {"with CAP_SETPCAP", ",+setuid,+setgid,+chown,+fowner,+dac_override,+setpcap", true},
      {"as root", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = Probe(c.caps);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["can_switch_uid"], true);
    EXPECT_EQ(report["reason"], "");
    ASSERT_TRUE(report.contains("plugin")) << report.dump();
    const json& plugin = report["plugin"];
    EXPECT_EQ(plugin["uid"], testing::PluginUid());
    EXPECT_EQ(plugin["gid"], testing::PluginUid());
    EXPECT_EQ(plugin["groups"], json::array());
    EXPECT_EQ(plugin["no_new_privs"], 1);
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
      EXPECT_EQ(plugin["caps"][set], kNone) << set;
    }
    if (c.bounding_emptied) {
      EXPECT_EQ(plugin["caps"]["CapBnd"], kNone);
    }
  }
}

// A connector that cannot both switch users and hand a directory over says
// so, and starts nothing.
TEST(PrivilegeTest, RefusesWithoutWhatIsolationNeeds) {
  if (!CanGrantCapabilities()) GTEST_SKIP() << "needs root to set up users with capabilities";
  const struct {
    std::string caps;
    std::string reason;
  } cases[] = {
      {"", kCannotSwitch},
      {",+setuid,+setgid", Lacks("CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_FOWNER")},
      {",+setuid,+setgid,+chown,+dac_override", Lacks("CAP_FOWNER")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const json report = Probe(c.caps);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["can_switch_uid"], false);
    EXPECT_EQ(report["reason"], c.reason);
    EXPECT_EQ(report["error"], "cannot run plugins isolated: " + c.reason);
    EXPECT_FALSE(report.contains("plugin"));
  }
}

// Ending a plugin user's processes never reaches the connector's own user
// (nor root's); the processes of the user asked for all end.
TEST(PrivilegeTest, KillUserProcesses) {
  auto own = KillUserProcesses(::getuid(), ::getgid());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), fmt::format("end the processes of user {}: refused: the "
                                               "connector runs as that user",
                                               ::getuid()));
  if (!PrivilegeFromCapabilities(OwnCapabilities()).can_switch_uid) {
    GTEST_SKIP() << "this process cannot switch users";
  }
  std::vector<std::unique_ptr<testing_support::Child>> sleepers;
  for (int i = 0; i < 2; ++i) {
    const std::string user = std::to_string(testing::PluginUid());
    sleepers.push_back(std::make_unique<testing_support::Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                                 "--clear-groups", "--", "/bin/sleep", "100"}));
  }
  ASSERT_TRUE(testing::Eventually([&] {
    for (auto& s : sleepers) {
      std::ifstream status("/proc/" + std::to_string(s->pid()) + "/status");
      std::string line;
      bool slept = false;
      while (std::getline(status, line)) slept = slept || line == "Name:\tsleep";
      if (!slept) return false;
    }
    return true;
  }));
  ASSERT_TRUE(KillUserProcesses(testing::PluginUid(), testing::PluginUid()));
  for (auto& s : sleepers) EXPECT_EQ(s->Wait().signal, SIGKILL);
}

}  // namespace
}  // namespace plugin

#include "base/child.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/child.h"
#include "support/temp_dir.h"

namespace base {
namespace {

// The capability sets of this process, raw: no libcap in the tree.
bool SetInheritable(std::uint32_t low_bits) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].inheritable = low_bits;
  data[1].inheritable = 0;
  return ::syscall(SYS_capset, &header, data) == 0;
}

std::string AmbientOf(const ChildOutcome& outcome) {
  const std::size_t at = outcome.out.find("CapAmb:");
  return at == std::string::npos ? "" : outcome.out.substr(at + 7, outcome.out.find('\n', at) - at - 7);
}

// A connector run as a service keeps a few capabilities in its ambient set;
// the programs it runs (git, the interpreter probe) must not get them.
TEST(ChildTest, ChildrenDoNotInheritAmbientCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising an ambient capability needs root";
  ASSERT_TRUE(SetInheritable(1u << CAP_CHOWN));
  ASSERT_EQ(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_CHOWN, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_CHOWN, 0, 0), 1);
  ChildSpec spec;
  spec.argv = {"grep", "CapAmb", "/proc/self/status"};
  auto ran = RunChild(Context::Background(), spec);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  SetInheritable(0);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_EQ(AmbientOf(*ran), "\t0000000000000000") << ran->out;
}

// The same as another user than root, given the capability the way a
// service unit's AmbientCapabilities gives it: this test binary runs itself
// under setpriv, and the probe below checks from inside.
TEST(ChildTest, ChildrenOfANonRootServiceDoNotInheritItsCapabilities) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root to hand another user a capability, and setpriv";
  }
  // A copy the other user can run, whatever the build tree's modes.
  testing_support::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string self = dir.File("unit_base");
  std::filesystem::copy_file("/proc/self/exe", self);
  const auto ran = testing_support::RunProgram(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       "--inh-caps=-all,+chown", "--ambient-caps=-all,+chown", self,
       "--gtest_filter=ChildTest.ProbeUnderAmbientCapabilities"},
      {{"CONNECTOR_CHILD_CAPS_PROBE", "1"}});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out;
}

// Run only by the test above, as that user.
TEST(ChildTest, ProbeUnderAmbientCapabilities) {
  if (std::getenv("CONNECTOR_CHILD_CAPS_PROBE") == nullptr) GTEST_SKIP() << "a probe for the test above";
  ASSERT_NE(::geteuid(), 0u);
  ASSERT_EQ(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_CHOWN, 0, 0), 1);
  ChildSpec spec;
  spec.argv = {"grep", "CapAmb", "/proc/self/status"};
  auto ran = RunChild(Context::Background(), spec);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(AmbientOf(*ran), "\t0000000000000000") << ran->out;
}

}  // namespace
}  // namespace base

#include "plugin/privilege_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "plugin/sys_error.h"

namespace plugin {
namespace {

struct Capability {
  int bit;
  const char* name;
};
constexpr Capability kSwitchUser[] = {{CAP_SETUID, "CAP_SETUID"}, {CAP_SETGID, "CAP_SETGID"}};
constexpr Capability kHandOverDir[] = {
    {CAP_CHOWN, "CAP_CHOWN"}, {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"}, {CAP_FOWNER, "CAP_FOWNER"}};

// How often the helper of KillUserProcesses signals the user's processes
// while some are left (one may fork as another dies; killed ones stay
// visible as zombies until their parent reaps them), and how long it waits
// between rounds.
constexpr int kKillRounds = 50;
constexpr long kKillPauseNs = 2'000'000;

// "A", "A and B", "A, B and C".
std::string NameList(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// What the helper of KillUserProcesses tells its parent when it fails.
struct HelperFailure {
  const char* step;
  int errnum;
};

[[noreturn]] void RunKillHelper(int report, uid_t uid, gid_t gid) {
  auto fail = [report](const char* step) {
    const HelperFailure f{step, errno};
    (void)!::write(report, &f, sizeof f);
    ::_exit(1);
  };
  if (const char* step = TakeUser(uid, gid)) fail(step);
  errno = EPERM;
  if (::getuid() != uid || ::geteuid() != uid) fail("setuid");
  // kill(-1) reaches every process this user may signal, except the helper.
  for (int round = 0; round < kKillRounds; ++round) {
    if (::kill(-1, SIGKILL) != 0) {
      if (errno == ESRCH) ::_exit(0);
      fail("kill");
    }
    const timespec pause{0, kKillPauseNs};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

}  // namespace

Privilege PrivilegeFromCapabilities(uint64_t effective) {
  auto missing = [effective](const auto& caps) {
    std::vector<const char*> names;
    for (const Capability& cap : caps) {
      if ((effective & (uint64_t{1} << cap.bit)) == 0) names.push_back(cap.name);
    }
    return names;
  };
  if (!missing(kSwitchUser).empty()) {
    return {false,
            "the connector has neither root rights nor the CAP_SETUID and CAP_SETGID "
            "capabilities, so it cannot start a plugin under its own user"};
  }
  if (const auto lacking = missing(kHandOverDir); !lacking.empty()) {
    return {false, fmt::format("the connector can switch users but lacks {}, which it needs "
                               "to give each plugin a directory of its own",
                               NameList(lacking))};
  }
  return {true, ""};
}

Privilege DetectPrivilege() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      return PrivilegeFromCapabilities(std::strtoull(line.c_str() + 7, nullptr, 16));
    }
  }
  return PrivilegeFromCapabilities(0);
}

const char* TakeUser(uid_t uid, gid_t gid) {
  // Shrinking the bounding set needs CAP_SETPCAP, which leaving uid 0 takes
  // away: so it comes first. Without CAP_SETPCAP the set stays as it is; the
  // empty permitted set and no_new_privs already keep the plugin from
  // gaining anything through it.
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) break;
  }
  if (::setgroups(0, nullptr) != 0) return "setgroups";
  if (::setgid(gid) != 0) return "setgid";
  if (::setuid(uid) != 0) return "setuid";
  // Kernels before 4.3 have no ambient set (EINVAL): nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return "prctl";
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return "capset";
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "prctl";
  return nullptr;
}

base::Status KillUserProcesses(uid_t uid, gid_t gid) {
  const std::string what = fmt::format("end the processes of user {}", uid);
  // Root's processes are the whole system's, and the connector's own user's
  // include the connector.
  if (uid == 0 || uid == ::getuid() || uid == ::geteuid()) {
    return base::Failf("{}: refused: the connector runs as that user", what);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail(SysError("pipe", errno).Wrap(what));
  base::UniqueFd report_read(ends[0]);
  base::UniqueFd report_write(ends[1]);
  const pid_t helper = ::fork();
  if (helper < 0) return base::Fail(SysError("fork", errno).Wrap(what));
  if (helper == 0) RunKillHelper(report_write.get(), uid, gid);
  report_write.Close();
  HelperFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    return base::Fail(SysError(failure.step, failure.errnum).Wrap(what));
  }
  return {};
}

}  // namespace plugin

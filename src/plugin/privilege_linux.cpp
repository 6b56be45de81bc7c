#include "plugin/privilege_linux.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace plugin {
namespace {

struct Capability {
  int bit;
  const char* name;
};
constexpr Capability kSwitchUser[] = {{CAP_SETUID, "CAP_SETUID"}, {CAP_SETGID, "CAP_SETGID"}};
constexpr Capability kHandOverDir[] = {
    {CAP_CHOWN, "CAP_CHOWN"}, {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"}, {CAP_FOWNER, "CAP_FOWNER"}};

// "A", "A and B", "A, B and C".
std::string NameList(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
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

}  // namespace plugin

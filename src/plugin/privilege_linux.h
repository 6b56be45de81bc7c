// Plugin users on Linux: the capabilities the connector needs to run plugins
// under users of their own, and what a child does to become such a user.
//
// Async-signal-safe where marked, for use between fork and exec.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/error.h"
#include "plugin/privilege.h"

namespace plugin {

// The decision from a set of effective capabilities (the CapEff mask of
// /proc/<pid>/status). Switching users takes CAP_SETUID and CAP_SETGID; the
// instance directory takes CAP_CHOWN to hand it over, CAP_FOWNER to set its
// mode again once the plugin owns it, and CAP_DAC_OVERRIDE for the files the
// connector itself keeps in it (the event watermark). Root holds them all.
Privilege PrivilegeFromCapabilities(uint64_t effective);

// Makes the calling process `uid` and `gid` (uid not 0) with no supplementary
// groups, no capabilities in its effective, permitted, inheritable and
// ambient sets, an empty bounding set where it may change it (with
// CAP_SETPCAP), and no way to gain privileges again (no_new_privs). The
// kernel clears capabilities by itself only on leaving uid 0; a connector
// given capabilities as another user would pass them on through the exec.
// Returns nullptr, or the name of the call that failed with errno set.
// Async-signal-safe.
const char* TakeUser(uid_t uid, gid_t gid);

// Ends every process running as `uid`: a helper child takes the user, so
// that it may signal exactly that user's processes, and kills them all.
// Processes that left a plugin's process group end this way too. Refuses
// root and the connector's own user.
base::Status KillUserProcesses(uid_t uid, gid_t gid);

}  // namespace plugin

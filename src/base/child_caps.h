// What a child process inherits of the connector's privileges. A connector
// run as a service holds a few capabilities (to start plugins under users of
// their own) in its ambient set, which a child would otherwise keep across
// exec: `git` and the interpreter probe have no use for them.
#pragma once

namespace base {

// Called in a forked child before exec: async-signal-safe. Empties the
// ambient capability set where the system has one.
void dropAmbientCapabilities();

}  // namespace base

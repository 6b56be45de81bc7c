// The Windows service control manager's side of a run: `sc.exe create`
// registers connector.exe with its arguments, and the manager starts it
// expecting the process to connect back and report how it stands.
#pragma once

#include <functional>

namespace base {

// Runs `body` as the service the manager started, reporting it starting,
// then stopped with `body`'s exit status. Started any other way (from a
// console), runs `body` as a plain program. Either way returns its status.
int RunUnderServiceManager(const std::function<int()>& body);

// What a stop request from the manager does; nullptr forgets it. A stop that
// arrived before a handler was set reaches the next one at once.
void OnServiceStop(std::function<void()> stop);

}  // namespace base

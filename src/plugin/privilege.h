// Whether this connector may run plugins under users of their own.
//
// Running a plugin under its own user takes more than switching users: its
// working directory is handed over to that user first. The decision covers
// both, so a connector that could switch users but not hand a directory over
// reports isolation as unavailable instead of failing every start.
#pragma once

#include <string>

namespace plugin {

struct Privilege {
  bool can_switch_uid = false;
  std::string reason;  // why not, for the operator; may be empty
};

// The decision for this process.
Privilege DetectPrivilege();

}  // namespace plugin

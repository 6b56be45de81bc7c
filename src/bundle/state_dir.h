// The layout of the connector's state directory and the private working
// directory of each plugin instance.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace bundle {

// Creates the state directory and its identity, secrets, plugins, runtime and
// instances folders where missing, and sets each one's mode (0755, 0700,
// 0700, 0755, 0755, 0711) also when it existed already.
base::Status PrepareStateDir(const std::string& state_dir);

// Creates instances/<instance_id> with mode 0700 and returns its path. A
// non-zero uid or gid becomes the directory's owner or group, so that a
// plugin running under its own user can work in it. An id that is not a
// plain directory name is refused.
base::Result<std::string> PrepareInstanceDir(const std::string& state_dir,
                                             const std::string& instance_id, std::uint32_t uid,
                                             std::uint32_t gid);

}  // namespace bundle

// Staging directories of the store: where a bundle is unpacked before it is
// renamed into place. Each installer stages under a name of its own
// ("<digest>.unpacking-<random>"), so concurrent installers of one bundle
// never write into each other's tree. The "." keeps them out of listings.
#pragma once

#include <string>

#include "base/error.h"

namespace bundle {

// Creates a fresh staging directory (mode 0755) for `target` and returns it.
base::Result<std::string> makeStaging(const std::string& target);

// Removes a staging directory and everything in it; errors are ignored (what
// is left is cleared later as stale).
void removeStaging(const std::string& staging);

// Removes the staging directories in `root` that installers which crashed
// left behind: those untouched for more than an hour. Live ones are younger.
void clearStaleStaging(const std::string& root);

}  // namespace bundle

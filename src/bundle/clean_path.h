// Lexical clean-up of slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace bundle {

// The shortest path naming the same file by lexical rules alone: doubled
// slashes collapsed, "." elements removed, "x/.." pairs removed, ".." at the
// start of a rooted path removed, no trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace bundle

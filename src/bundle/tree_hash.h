// The hash of an installed bundle's tree: names, permission bits and
// contents of everything below a directory, in a fixed order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bundle {

// The integrity record's file name at the root of an installed bundle.
inline constexpr std::string_view kTreeRecord = ".vorn-tree-sha256";

// The hexadecimal SHA-256 over the tree below `dir`: "d:<rel>\n" for each
// directory, "f:<rel>:<octal permission bits>:<bytes>\n" for anything else,
// the root first, entries in byte order of their names, each directory before
// its contents. The record file at the root is left out. Files are read in
// pieces and never through a symbolic link (one is an error).
base::Result<std::string> treeSum(const std::string& dir);

}  // namespace bundle

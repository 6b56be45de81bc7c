// Safe unpacking of a plugin bundle (a gzip-compressed tar archive).
//
// Only regular files and directories are created, always inside the target
// directory, with modes 0644 and 0755 whatever the archive says. Sizes are
// bounded three ways: the bundle itself, the file sizes its headers declare,
// and the bytes that decompression actually produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bundle {

// Largest bundle file, and largest total of the regular files in it.
inline constexpr std::int64_t kMaxBundleBytes = 268'435'456;

// Extracts `bundle` into the existing, empty directory `dir`. On failure what
// was already written stays; the caller removes the directory.
base::Status unpack(std::string_view bundle, const std::string& dir);

// The path of archive entry `name` inside `dir`, or an error when the name
// is absolute, climbs out of `dir` or names `dir` itself.
base::Result<std::string> safeJoin(const std::string& dir, std::string_view name);

}  // namespace bundle

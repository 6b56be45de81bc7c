// The publisher's key files, which nobody else may touch, made the system's
// own way.
#pragma once

#include <string>

#include "base/error.h"

namespace publish {

// Creates `path` new with `mode` (on Windows, a mode that gives group and
// others nothing makes the file its owner's alone), writes `data` and flushes
// it to disk. An existing file is an error; a failed write leaves no file.
base::Status WriteNew(const std::string& path, const std::string& data, unsigned mode);

}  // namespace publish

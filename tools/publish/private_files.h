// Files of the publisher that nobody else may touch, made the system's own
// way: key files and the scratch folder of a verification.
#pragma once

#include <string>

#include "base/error.h"

namespace publish {

// Creates `path` new with `mode` (on Windows, a mode that gives group and
// others nothing makes the file its owner's alone), writes `data` and flushes
// it to disk. An existing file is an error; a failed write leaves no file.
base::Status WriteNew(const std::string& path, const std::string& data, unsigned mode);

// Creates a fresh folder only its owner may use in the system's folder for
// temporary files and returns its path.
base::Result<std::string> MakeScratchDir();

}  // namespace publish

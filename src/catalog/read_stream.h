// Reading a file of the offline kit into a sink piece by piece, so that a
// bundle never sits in memory whole.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "oci/sink.h"

namespace catalog {

// Copies the regular file at `path` into `sink`, at most `limit` bytes of
// it. A directory, device or FIFO is refused without reading; errors read
// "open <path>: <reason>" as the program's other file errors do.
base::Status StreamFile(const std::string& path, oci::Sink& sink, std::int64_t limit);

}  // namespace catalog

#include "plugin/line_reader.h"

namespace plugin {

// Plugin processes never start on Windows (Starter::Start refuses them), so
// there is no plugin pipe to read: the instance code links against these.
FdSource::FdSource(int fd, std::stop_token writer_gone)
    : fd_(fd), writer_gone_(std::move(writer_gone)), on_writer_gone_(writer_gone_, [] {}) {}

void FdSource::Interrupt() {}

base::Result<std::size_t> FdSource::Read(char*, std::size_t, Wait) {
  return base::Failf("read: plugin pipes are not read on Windows");
}

}  // namespace plugin

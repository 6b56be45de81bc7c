#include "plugin/process.h"

namespace plugin {

// Plugins do not run on Windows: isolating one needs a local user of its
// own, which nothing creates here. Every start is refused, so no Process is
// ever made; its members below only complete the type for the instance code.
base::Result<std::unique_ptr<Process>> Starter::Start(const base::Context&, const Spec&) const {
  return base::Fail(IsolationRefusal());
}

Process::~Process() = default;

void Process::Stop() {}

bool Process::OutputHeldOpen(base::Duration) const {
  return false;
}

}  // namespace plugin

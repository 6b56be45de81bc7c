// The job kinds the connector binary runs.
#pragma once

#include "agent/jobs.h"

namespace agent {

// import and publish (repository jobs), each logging and reporting its outcome.
JobKinds BuiltinJobKinds();

}  // namespace agent

// The job kinds the connector binary runs.
#pragma once

#include "agent/jobs.h"

namespace agent {

// import and publish (repository jobs) and jira_reply (answers written back
// through a plugin), each logging and reporting its outcome.
JobKinds BuiltinJobKinds();

}  // namespace agent

// The repository jobs: import (mirror a repository and upload it as a git
// bundle) and publish (download a bundle, push one branch, open a pull or
// merge request). Each runs on the caller's thread to its end; its temporary
// directory, with everything git left in it, is removed on every way out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "natslink/requester.h"
#include "repojobs/transport.h"

namespace repojobs {

struct JobDeps {
  natslink::Requester& requester;
  const config::Config& cfg;
  TokenSource token;  // the middleware access token in force
};

base::Status RunImportJob(const base::Context& ctx, const JobDeps& deps, const nlohmann::json& job);

// Returns the request's address; empty when the request already existed.
base::Result<std::string> DoPublish(const base::Context& ctx, const JobDeps& deps,
                                    const nlohmann::json& job);

}  // namespace repojobs

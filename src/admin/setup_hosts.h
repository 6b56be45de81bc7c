// What setup asks a git host before anything is saved: which repositories a
// token can see there. The page and the terminal wizard ask alike.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace admin {

// A client for the host of `kind` at `base_url`; an unknown kind or a base
// URL the kind needs and lacks is refused.
base::Result<std::unique_ptr<provider::Provider>> SetupHostClient(const std::string& kind,
                                                                  const std::string& base_url);

// The repositories `token` can see on `host`, asked within 20 s of `ctx`.
base::Result<std::vector<provider::RepoRef>> VisibleRepos(const base::Context& ctx,
                                                          const provider::Provider& host,
                                                          const std::string& token);

}  // namespace admin

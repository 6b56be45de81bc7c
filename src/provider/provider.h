// The git hosts the connector works with: how to reach a repository with
// `git`, how to open a pull (merge) request, and which repositories a token
// can see. One implementation per host family; `New` picks it by kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/httpx.h"

namespace provider {

inline constexpr base::Sentinel kNoAccess{"no access"};
inline constexpr base::Sentinel kNotFound{"not found"};

struct PRSpec {
  std::string head{};
  std::string base{};
  std::string title{};
  std::string body{};
};

struct PRResult {
  std::string url{};
  long long number = 0;
  bool already_exists = false;
};

struct RepoRef {
  std::string repo{};
  std::string default_branch{};
  bool is_private = false;
};

// Safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<PRResult> CreatePR(const base::Context& ctx, const std::string& token,
                                          const PRSpec& spec) const = 0;
  // `git` settings ("name=value") for every command on this repository.
  virtual std::vector<std::string> GitConfig(const std::string& token) const = 0;
  // The first page of repositories the token can see.
  virtual base::Result<std::vector<RepoRef>> ListRepos(const base::Context& ctx,
                                                       const std::string& token) const = 0;
  // The remote for clone, fetch and push, with the token as its user info
  // where the host takes it there.
  virtual std::string PushRemoteURL(const std::string& token) const = 0;
};

base::Result<std::unique_ptr<Provider>> New(const std::string& kind, const std::string& base_url,
                                            const std::string& repo_path,
                                            httpx::Client client = {});

// The error for a status that is not a success: kNoAccess for 401 and 403,
// kNotFound for 404, else "unexpected status %d: %s".
base::Status AccessErrForStatus(long status, const std::string& body);

}  // namespace provider

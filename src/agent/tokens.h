// The access and refresh tokens in force during a run. The refresh task
// writes them; reports, jobs and the connector connection's token function
// read them at each request, so a refreshed token is used from then on.
//
// Safe for concurrent use.
#pragma once

#include <shared_mutex>
#include <string>

namespace agent {

class Tokens {
 public:
  Tokens(std::string access, std::string refresh)
      : access_(std::move(access)), refresh_(std::move(refresh)) {}

  std::string Access() const {
    std::shared_lock lock(mu_);
    return access_;
  }
  std::string Refresh() const {
    std::shared_lock lock(mu_);
    return refresh_;
  }
  // Both tokens of another pairing.
  void Reset(const std::string& access, const std::string& refresh) {
    std::unique_lock lock(mu_);
    access_ = access;
    refresh_ = refresh;
  }
  // Replaces each token that is not empty.
  void Update(const std::string& access, const std::string& refresh) {
    std::unique_lock lock(mu_);
    if (!access.empty()) access_ = access;
    if (!refresh.empty()) refresh_ = refresh;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string access_;
  std::string refresh_;
};

}  // namespace agent

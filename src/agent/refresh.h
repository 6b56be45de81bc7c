// Keeps the access token fresh: one minute before it expires, a refresh
// request signed with the connector's key exchanges the refresh token for new
// tokens, which are saved in state.json. Runs in a task of its own, so a long
// job on the run loop can never let the token expire.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/tokens.h"
#include "base/context.h"
#include "identity/state.h"
#include "natslink/requester.h"

namespace agent {

inline constexpr base::Sentinel kRevoked{"connector revoked — re-pair required"};

// The refresh request's payload, signed over "connector-refresh:<cid>:<jti>"
// of the refresh token.
base::Result<nlohmann::json> buildRefreshPayload(const identity::Identity& id,
                                                 const std::string& refresh,
                                                 const std::string& version);

struct RefreshTimes {
  base::Duration retry = std::chrono::seconds(30);       // after a failed request
  base::Duration build_retry = std::chrono::seconds(5);  // after an unreadable refresh token
};

class Refresher {
 public:
  // `owner` is the state the run started with: refreshed tokens are saved
  // only while state.json still holds that identity.
  Refresher(natslink::Requester& requester, const identity::Identity& id, Tokens& tokens,
            std::string state_dir, identity::State owner, std::string version,
            RefreshTimes times = {});

  // Refreshes until `ctx` ends; returns kRevoked when the middleware refuses
  // the refresh as revoked, or the error that keeps the run from going on
  // (state.json re-paired meanwhile). Otherwise returns when ctx ends.
  base::Status Run(const base::Context& ctx);

  // One refresh; the delay until the next one, or an error that ends the run.
  base::Result<base::Duration> RefreshOnce(const base::Context& ctx);

  // Retries a save that failed after a successful refresh (a full disk, say),
  // so that a spent refresh token does not stay the only one on disk. Called
  // by the run loop on each turn. Safe to call from another thread than Run's.
  base::Status SaveIfPending();

 private:
  base::Status Persist();

  natslink::Requester& requester_;
  const identity::Identity& id_;
  Tokens& tokens_;
  const std::string state_dir_;
  const identity::State owner_;
  const std::string version_;
  const RefreshTimes times_;
  std::mutex save_mu_;
  bool save_pending_ = false;
  bool save_failing_ = false;  // a failing save is logged once, not on every retry
};

}  // namespace agent

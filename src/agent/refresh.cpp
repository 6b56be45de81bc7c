/*
 * Builds a refresh request signed over the refresh token's cid and jti, sends it, and stores the
 * new tokens in memory and then on disk. The next delay is taken from the new access token's exp.
 * A mutex and a pending flag let the run loop retry a failed save through SaveIfPending.
 */
#include "agent/refresh.h"

#include "agent/claims.h"
#include "base/log.h"
#include "natslink/service.h"

namespace agent {

base::Result<nlohmann::json> buildRefreshPayload(const identity::Identity& id,
                                                 const std::string& refresh,
                                                 const std::string& version) {
  const nlohmann::json claims = TRY(decodeClaims(refresh));
  const std::string cid = TextClaim(claims, "cid");
  const std::string jti = TextClaim(claims, "jti");
  // Both claims go into the signed text; without either, no request is built and a retry follows
  // after build_retry.
  if (cid.empty() || jti.empty()) return base::Failf("refresh token missing cid/jti");
  return nlohmann::json{{"op", natslink::kOpRefresh},
                        {"refresh", refresh},
                        {"sig", id.Sign("connector-refresh:" + cid + ":" + jti)},
                        {"version", version}};
}

Refresher::Refresher(natslink::Requester& requester, const identity::Identity& id, Tokens& tokens,
                     std::string state_dir, identity::State owner, std::string version,
                     RefreshTimes times)
    : requester_(requester),
      id_(id),
      tokens_(tokens),
      state_dir_(std::move(state_dir)),
      owner_(std::move(owner)),
      version_(std::move(version)),
      times_(times) {}

base::Status Refresher::Run(const base::Context& ctx) {
  base::Duration delay = refreshDelay(tokens_.Access(), std::chrono::system_clock::now());
  while (ctx.Sleep(delay)) delay = TRY(RefreshOnce(ctx));
  // Reached when ctx cuts a sleep short; an error from RefreshOnce returns earlier through TRY.
  return {};
}

base::Result<base::Duration> Refresher::RefreshOnce(const base::Context& ctx) {
  auto payload = buildRefreshPayload(id_, tokens_.Refresh(), version_);
  if (!payload) {
    base::Log("build refresh: {}", payload.error().message());
    return times_.build_retry;
  }
  auto [request_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto reply =
      requester_.Request(request_ctx, natslink::CommandSubject(natslink::kOpRefresh), *payload);
  if (!reply) {
    // Revocation is recognised only by the word "revoked" in the error message; any other failure
    // retries after times_.retry.
    if (reply.error().message().find("revoked") != std::string::npos) {
      return base::Fail(kRevoked);
    }
    if (ctx.Done()) return times_.retry;  // the run is ending; Run's wait sees it
    base::Log("refresh failed (will retry): {}", reply.error().message());
    return times_.retry;
  }
  auto text = [&](const char* key) {
    auto it = reply->find(key);
    return it != reply->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  tokens_.Update(text("access"), text("refresh"));
  {
    std::lock_guard lock(save_mu_);
    // Marked pending before the save, so a save that fails here is retried on the run loop's next
    // turn.
    save_pending_ = true;
  }
  TRY(SaveIfPending());
  return refreshDelay(tokens_.Access(), std::chrono::system_clock::now());
}

base::Status Refresher::SaveIfPending() {
  std::lock_guard lock(save_mu_);
  if (!save_pending_) return {};
  auto saved = Persist();
  if (saved) {
    save_pending_ = false;
    save_failing_ = false;
    return {};
  }
  // Only a replaced identity is passed up; other failures stay pending and are logged once until a
  // save succeeds.
  if (saved.error().Is(identity::kIdentityReplaced)) return saved;
  if (!save_failing_) base::Log("persist refreshed tokens: {}", saved.error().message());
  save_failing_ = true;
  return {};
}

base::Status Refresher::Persist() {
  // Copies the starting state and swaps in the current tokens; SaveIfOwner is given owner_ to
  // compare with what state.json holds.
  identity::State next = owner_;
  next.access = tokens_.Access();
  next.refresh = tokens_.Refresh();
  return identity::SaveIfOwner(state_dir_, owner_, next);
}

}  // namespace agent

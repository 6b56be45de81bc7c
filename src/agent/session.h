// What a run does as one paired connector: the key and the state it was
// paired with, the refresh task that keeps its tokens fresh, and the
// connector connection that answers the middleware's calls. Pairing again
// while the connector runs (from the admin page) writes another identity to
// state.json; the run then ends this session and starts one for the new
// identity, without ending the run.
//
// Started and ended by the run loop's thread; the tokens it refreshes are
// the run's own and outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/refresh.h"
#include "agent/tokens.h"
#include "base/context.h"
#include "identity/identity.h"
#include "identity/state.h"
#include "natslink/link.h"
#include "pluginhost/surface.h"

namespace agent {

class ResponderTask;

class Session {
 public:
  struct Setup {
    natslink::Link& link;
    std::string middleware_url;
    std::string state_dir;
    std::string version;
    RefreshTimes refresh;
    Tokens& tokens;
    pluginhost::MCPSurface& surface;
    // Hears whether the connector connection can take the middleware's calls.
    natslink::StateFunc responder_state;
    // Called when the refresh task ends with an error that ends the run
    // (revocation).
    std::function<void()> end_run;
  };

  // Puts the state's tokens in force, starts the refresh task and connects
  // as the connector the access token names.
  static base::Result<std::unique_ptr<Session>> Start(const base::Context& ctx, const Setup& setup,
                                                      identity::State state);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const identity::State& owner() const { return owner_; }
  Refresher& refresher() { return refresher_; }
  // Whether state.json now holds another identity than this session's.
  bool Replaced(const identity::State& on_disk) const;
  // Closes the connector connection, then stops the refresh task; returns
  // the error that ended that task and with it the run (kRevoked), success
  // otherwise.
  base::Status Stop();

 private:
  Session(const base::Context& ctx, const Setup& setup, identity::State state,
          identity::Identity id);

  const identity::State owner_;
  const identity::Identity id_;
  Refresher refresher_;
  base::Context ctx_;
  base::Canceler cancel_;
  base::Status refresh_end_;
  std::jthread refresh_task_;
  std::unique_ptr<ResponderTask> responder_;
};

}  // namespace agent

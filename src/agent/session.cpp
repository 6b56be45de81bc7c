#include "agent/session.h"

#include "agent/claims.h"
#include "base/log.h"
#include "natslink/responder.h"

namespace agent {

// The connection on which the middleware calls the connector's tools, served
// in a task of its own; closing it ends the task.
class ResponderTask {
 public:
  ResponderTask(std::unique_ptr<natslink::Responder> responder, const base::Context& ctx,
                pluginhost::MCPSurface& surface)
      : responder_(std::move(responder)) {
    serve_ = std::jthread([this, ctx, &surface] {
      auto handle = [&surface](const base::Context& call_ctx, const std::string& method,
                               const nlohmann::json& params) {
        return surface.Handle(call_ctx, method, params);
      };
      auto start = [&surface](const base::Context& call_ctx, const std::string& method,
                              const nlohmann::json& params, const natslink::Reply& reply,
                              const natslink::Defer& defer) {
        return surface.Start(call_ctx, method, params, reply, defer);
      };
      if (auto served = responder_->Serve(ctx, handle, start); !served) {
        base::Log("connector responder stopped: {}", served.error().message());
      }
    });
  }
  ~ResponderTask() {
    responder_->Close();
    // Serve returns when the session's context ends, which the caller has ended.
    serve_.join();
  }

 private:
  std::unique_ptr<natslink::Responder> responder_;
  std::jthread serve_;
};

namespace {

// Connects as the connector named by the access token's `cid` claim; without
// one the run goes on without answering the middleware's calls.
std::unique_ptr<ResponderTask> startResponder(const base::Context& ctx, const Session::Setup& setup) {
  auto claims = decodeClaims(setup.tokens.Access());
  if (!claims) return nullptr;
  const std::string cid = TextClaim(*claims, "cid");
  if (cid.empty()) return nullptr;
  Tokens& tokens = setup.tokens;
  auto responder = natslink::Connect(setup.middleware_url, cid, [&tokens] { return tokens.Access(); },
                                     setup.responder_state);
  if (!responder) {
    base::Log("connector responder: {} (tool calls from runs will not arrive)",
              responder.error().message());
    return nullptr;
  }
  auto task = std::make_unique<ResponderTask>(std::move(*responder), ctx, setup.surface);
  base::Log("answering tool calls on events.connector.{}.>", cid);
  return task;
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Start(const base::Context& ctx, const Setup& setup,
                                                      identity::State state) {
  identity::Identity id = TRY(state.GetIdentity());
  setup.tokens.Reset(state.access, state.refresh);
  return std::unique_ptr<Session>(new Session(ctx, setup, std::move(state), std::move(id)));
}

Session::Session(const base::Context& ctx, const Setup& setup, identity::State state,
                 identity::Identity id)
    : owner_(std::move(state)),
      id_(std::move(id)),
      refresher_(setup.link, id_, setup.tokens, setup.state_dir, owner_, setup.version,
                 setup.refresh) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  responder_ = startResponder(ctx_, setup);
  refresh_task_ = std::jthread([this, end_run = setup.end_run] {
    base::Status end = refresher_.Run(ctx_);
    // Another pairing is taken up by the run loop at its next check; only
    // what no pairing mends ends the run.
    if (!end && !end.error().Is(identity::kIdentityReplaced)) {
      refresh_end_ = std::move(end);
      end_run();
    }
  });
}

Session::~Session() { Stop(); }

base::Status Session::Stop() {
  cancel_();
  responder_.reset();
  if (refresh_task_.joinable()) refresh_task_.join();
  return refresh_end_;
}

bool Session::Replaced(const identity::State& on_disk) const {
  return on_disk.seed != owner_.seed || on_disk.connector_id != owner_.connector_id;
}

}  // namespace agent

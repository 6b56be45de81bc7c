/*
 * Wraps a shared Core behind Connection, Subscription and WriteBatch. Each public call first
 * checks the text that goes into protocol lines, then forwards to Core, which does the I/O.
 * Subscriptions hold the Core only weakly, so one that outlives its connection still closes its
 * own state. A WriteBatch registers with the Core when it is built and ends the batch when it is
 * destroyed.
 */
#include "nats/connection.h"

#include <system_error>

#include "nats/core.h"

namespace nats {
namespace {

// Subjects, queue groups and reply subjects travel inside protocol lines, so
// a blank or line break in one would change what the server reads.
base::Status CheckToken(std::string_view what, std::string_view text, bool may_be_empty) {
  // An empty reply subject or queue group means none; an empty subject never passes.
  if (text.empty() && may_be_empty) return {};
  if (text.empty()) return base::Failf("nats: empty {}", what);
  for (char c : text) {
    // A blank, tab, CR, LF or NUL anywhere fails, so both "a b" and "a\r\nPUB x" are refused.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      return base::Failf("nats: invalid {}", what);
    }
  }
  return {};
}

}  // namespace

Subscription::Subscription(std::weak_ptr<Core> core, std::shared_ptr<SubState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Subscription::~Subscription() {
  Unsubscribe();
}

base::Result<Msg> Subscription::NextMsg(const base::Context& ctx) {
  return state_->Next(ctx);
}

base::Status Subscription::AwaitRefusal(const base::Context& ctx) {
  return state_->AwaitRefusal(ctx);
}

void Subscription::Unsubscribe() {
  // With the Core already gone there is no server to tell, so only the local state is closed; the
  // handler is stopped in both cases.
  if (auto core = core_.lock()) {
    core->Unsubscribe(state_);
  } else {
    state_->Close();
  }
  state_->StopHandler();
}

base::Result<std::unique_ptr<Connection>> Connection::Connect(Options options) {
  // TRY returns a parse or start failure at once, so a Connection is built only after Core::Start
  // has succeeded.
  auto server = TRY(ServerUrl::Parse(options.url, options.ws_path));
  auto core = std::make_shared<Core>(std::move(options), std::move(server));
  TRY(core->Start());
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  core_->Close();
}

base::Status Connection::Publish(std::string_view subject, std::string data,
                                 std::string_view reply) {
  TRY(CheckToken("subject", subject, false));
  TRY(CheckToken("reply subject", reply, true));
  return core_->Publish(subject, std::move(data), reply);
}

base::Result<std::unique_ptr<Subscription>> Connection::SubscribeSync(std::string_view subject,
                                                                      std::uint64_t max_msgs) {
  TRY(CheckToken("subject", subject, false));
  // An empty queue and no handler: messages are kept for NextMsg to take.
  auto state = TRY(core_->Subscribe(subject, "", max_msgs, {}));
  return std::make_unique<Subscription>(core_, std::move(state));
}

base::Result<std::unique_ptr<Subscription>> Connection::Subscribe(std::string_view subject,
                                                                  std::string_view queue,
                                                                  MsgHandler handler) {
  TRY(CheckToken("subject", subject, false));
  TRY(CheckToken("queue group", queue, true));
  auto state = TRY(core_->Subscribe(subject, queue, 0, {}));
  // The subscription is made before the handler thread starts, so a thread that cannot start must
  // undo it before the failure is reported.
  try {
    state->StartHandler(std::move(handler));
  } catch (const std::system_error& e) {
    core_->Unsubscribe(state);
    return base::Failf("nats: cannot start a thread for the subscription: {}", e.what());
  }
  return std::make_unique<Subscription>(core_, std::move(state));
}

base::Result<std::unique_ptr<Subscription>> Connection::SubscribeDirect(std::string_view subject,
                                                                        std::string_view queue,
                                                                        DirectHandler handler) {
  TRY(CheckToken("subject", subject, false));
  TRY(CheckToken("queue group", queue, true));
  // The handler goes to Core itself rather than to a thread of its own.
  auto state = TRY(core_->Subscribe(subject, queue, 0, std::move(handler)));
  return std::make_unique<Subscription>(core_, std::move(state));
}

base::Status Connection::Flush(base::Duration timeout) {
  auto flushed = core_->StartFlush();
  // On timeout the flush's result is not waited for; otherwise the future's status, ok or failure,
  // is returned.
  if (flushed.wait_for(timeout) == std::future_status::timeout) {
    return base::Fail(base::Error("nats: flush timed out"));
  }
  return flushed.get();
}

WriteBatch::WriteBatch(std::shared_ptr<Core> core, BatchSend send) : core_(std::move(core)) {
  // When BeginBatch returns false, core_ is dropped so that the destructor calls no EndBatch for a
  // batch that was not begun.
  if (!core_->BeginBatch(send, parts_)) core_.reset();
}

WriteBatch::~WriteBatch() {
  if (core_) core_->EndBatch();
}

void Connection::AwaitReading(const base::Context& ctx, Wake& wake, const std::function<bool()>& ready) {
  core_->AwaitReading(ctx, wake, ready);
}

// Returned as a prvalue, which C++17 requires to be elided, since WriteBatch can be neither copied
// nor moved.
WriteBatch Connection::BatchWrites(BatchSend send) {
  return WriteBatch(core_, send);
}

std::string Connection::Inbox(std::string_view id) const {
  return core_->Inbox(id);
}

base::Status Connection::Drain(base::Duration timeout) {
  return core_->Drain(timeout);
}

void Connection::Close() {
  core_->Close();
}

bool Connection::IsConnected() const {
  return core_->IsConnected();
}

}  // namespace nats

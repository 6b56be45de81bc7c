#include "natslink/responder.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "nats/connection.h"
#include "natslink/client_options.h"
#include "natslink/service.h"

namespace natslink {
namespace {

constexpr std::string_view kNotReadable = "request is not readable: ";
constexpr std::string_view kNotEncodable = "result is not encodable: ";
constexpr std::string_view kNotReady = "connector is not ready to answer yet";
constexpr std::string_view kBusy = "connector is busy: ";
constexpr std::string_view kTooLarge = "result is too large to send: ";

std::string FailureReply(std::string_view reason) {
  return base::DumpJSON({{std::string(kKeyOk), false}, {std::string(kKeyError), reason}});
}

// JSON has no text for NaN and the infinities; the first such value found.
std::optional<std::string> Unencodable(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
    return std::nullopt;
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (auto bad = Unencodable(item)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string EncodeAnswer(const base::Result<nlohmann::json>& outcome) {
  if (!outcome) return FailureReply(outcome.error().message());
  if (auto bad = Unencodable(*outcome)) return FailureReply(std::string(kNotEncodable) + *bad);
  // Written around the result's own text: put into a document first, the
  // result would be copied whole.
  static const std::string kAnswerHead = fmt::format(R"({{"{}":true,"{}":)", kKeyOk, kKeyResult);
  std::string answer = kAnswerHead;
  base::AppendJSON(answer, *outcome);
  answer += '}';
  return answer;
}

base::Result<Call> DecodeCall(std::string_view data) {
  auto request = base::ParseJSON(data);
  if (!request) return base::Fail(request.error().WrapAs(std::string(kNotReadable) + request.error().message()));
  if (!request->is_object()) {
    return base::Fail(base::Error(std::string(kNotReadable) + "request is not a JSON object"));
  }
  Call call;
  if (auto it = request->find(kKeyMethod); it != request->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(base::Error(std::string(kNotReadable) + "method is not a text"));
    call.method = it->get<std::string>();
  }
  if (auto it = request->find(kKeyParams); it != request->end()) call.params = std::move(*it);
  return call;
}

void ServingState::Connected(bool up) {
  std::lock_guard lock(mu_);
  connected_ = up;
  TellLocked();
}

void ServingState::Subscribed(bool on) {
  std::lock_guard lock(mu_);
  subscribed_ = on;
  TellLocked();
}

void ServingState::TellLocked() {
  const bool serving = connected_ && subscribed_;
  if (serving == serving_) return;
  serving_ = serving;
  if (tell_) tell_(serving);
}

Responder::Responder(std::unique_ptr<nats::Connection> conn, std::string cid,
                     std::shared_ptr<ServingState> state)
    : state_(std::move(state)), conn_(std::move(conn)), cid_(std::move(cid)) {}

Responder::~Responder() {
  Close();
  pool_.WaitIdle();
}

base::Status Responder::Serve(const base::Context& ctx, Handler handler, Starter starter) {
  {
    std::unique_lock lock(mu_);
    handler_ = std::move(handler);
    starter_ = std::move(starter);
  }
  const std::string subject = ConnectorCallSubject(cid_);
  // Taken straight on the thread reading the connection: Accept only hands
  // the call to the pool, or refuses it, and never waits.
  auto sub = conn_->SubscribeDirect(subject, cid_, [this, ctx](base::Result<nats::Msg> msg) {
    if (msg) Accept(ctx, std::move(*msg));
  });
  if (!sub) return base::Fail(sub.error().Wrap(fmt::format("subscribe {}", subject)));
  if (state_) state_->Subscribed(true);
  base::Status refused = (*sub)->AwaitRefusal(ctx);
  if (state_) state_->Subscribed(false);
  (*sub)->Unsubscribe();
  pool_.WaitIdle();
  if (!refused) return base::Fail(refused.error().Wrap(fmt::format("subscribe {}", subject)));
  return {};
}

void Responder::Accept(const base::Context& ctx, nats::Msg msg) {
  if (msg.reply.empty()) return;  // nobody to answer
  base::Result<Call> call = DecodeCall(msg.data);
  // A lone call goes to the pool, whose waiting thread read it and serves
  // it without a hand-over; calls that come while others are in progress
  // are offered to the starter, so that they need no thread each.
  if (call && !pool_.Quiet() && Start(ctx, msg.reply, *call)) return;
  auto taken =
      pool_.Submit([this, ctx, to = msg.reply, call = std::move(call)] { Answer(ctx, to, call); });
  if (!taken) Send(msg.reply, FailureReply(std::string(kBusy) + taken.error().message()));
}

bool Responder::Start(const base::Context& ctx, const std::string& reply_to, const Call& call) {
  Starter starter;
  {
    std::shared_lock lock(mu_);
    starter = starter_;
  }
  if (!starter) return false;
  // Counted as a call in progress until every copy of the reply is gone.
  std::shared_ptr<void> held = pool_.Hold();
  if (!held) return false;
  const Reply reply = [this, held, reply_to](base::Result<nlohmann::json> outcome) {
    const nats::WriteBatch batch = conn_->BatchWrites();
    Send(reply_to, EncodeAnswer(outcome));
  };
  const Defer defer = [this, reply_to](std::function<void()> work) {
    auto taken = pool_.Submit(std::move(work));
    if (!taken) Send(reply_to, FailureReply(std::string(kBusy) + taken.error().message()));
  };
  return starter(ctx, call.method, call.params, reply, defer);
}

void Responder::Answer(const base::Context& ctx, const std::string& reply_to,
                       const base::Result<Call>& call) {
  std::string reply;
  if (!call) {
    reply = FailureReply(call.error().message());
  } else {
    Handler handler;
    {
      std::shared_lock lock(mu_);
      handler = handler_;
    }
    reply = handler ? EncodeAnswer(handler(ctx, call->method, call->params)) : FailureReply(kNotReady);
  }
  // Written by this thread when the connection has nothing else to send,
  // instead of waking its I/O thread for it.
  const nats::WriteBatch batch = conn_->BatchWrites();
  Send(reply_to, std::move(reply));
}

void Responder::AwaitCall(nats::Wake& wake, const std::function<bool()>& ready) {
  conn_->AwaitReading(base::Context::Background(), wake, ready);
}

void Responder::Send(const std::string& to, std::string reply) {
  // A reply that cannot be sent for any other reason (the connection is
  // closed) is lost; the caller times out on its side.
  auto sent = conn_->Publish(to, std::move(reply));
  if (sent || !sent.error().Is(nats::kMaxPayloadExceeded)) return;
  base::Log("connector responder: answer not sent, failure sent instead: {}", sent.error().message());
  (void)conn_->Publish(to, FailureReply(std::string(kTooLarge) + sent.error().message()));
}

void Responder::Close() {
  conn_->Close();
}

base::Result<std::unique_ptr<Responder>> Connect(const std::string& url, const std::string& cid,
                                                 TokenFunc token, StateFunc on_state) {
  nats::Options options = ClientOptions(url);
  options.token_handler = std::move(token);
  options.name = std::string(kConnectorConnectionNamePrefix) + cid;
  auto state = std::make_shared<ServingState>(std::move(on_state));
  options.connection_changed = [state](bool up) { state->Connected(up); };
  auto conn = TRY_WRAP(nats::Connection::Connect(std::move(options)), "connect as connector");
  return std::make_unique<Responder>(std::move(conn), cid, std::move(state));
}

}  // namespace natslink

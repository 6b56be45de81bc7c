#include "natslink/responder.h"

#include <cmath>
#include <optional>
#include <thread>

#include "base/json.h"
#include "nats/connection.h"
#include "natslink/client_options.h"
#include "natslink/service.h"

namespace natslink {
namespace {

constexpr std::string_view kNotReadable = "request is not readable: ";
constexpr std::string_view kNotEncodable = "result is not encodable: ";
constexpr std::string_view kNotReady = "connector is not ready to answer yet";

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
  return base::DumpJSON({{std::string(kKeyOk), true}, {std::string(kKeyResult), *outcome}});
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

Responder::Responder(std::unique_ptr<nats::Connection> conn, std::string cid)
    : conn_(std::move(conn)), cid_(std::move(cid)) {}

Responder::~Responder() {
  Close();
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

base::Status Responder::Serve(const base::Context& ctx, Handler handler) {
  {
    std::unique_lock lock(mu_);
    handler_ = std::move(handler);
  }
  const std::string subject = ConnectorCallSubject(cid_);
  auto sub = conn_->Subscribe(subject, cid_, [this, ctx](nats::Msg msg) {
    if (msg.reply.empty()) return;  // nobody to answer
    {
      std::lock_guard lock(tasks_mu_);
      ++tasks_;
    }
    std::thread([this, ctx, msg = std::move(msg)] {
      Answer(ctx, msg);
      std::lock_guard lock(tasks_mu_);
      if (--tasks_ == 0) tasks_cv_.notify_all();
    }).detach();
  });
  if (!sub) return base::Fail(sub.error().Wrap(fmt::format("subscribe {}", subject)));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(cv, lock, [] { return false; });
  (*sub)->Unsubscribe();
  std::unique_lock tasks_lock(tasks_mu_);
  tasks_cv_.wait(tasks_lock, [this] { return tasks_ == 0; });
  return {};
}

void Responder::Answer(const base::Context& ctx, const nats::Msg& msg) {
  std::string reply;
  if (auto call = DecodeCall(msg.data); !call) {
    reply = FailureReply(call.error().message());
  } else {
    Handler handler;
    {
      std::shared_lock lock(mu_);
      handler = handler_;
    }
    reply = handler ? EncodeAnswer(handler(ctx, call->method, call->params)) : FailureReply(kNotReady);
  }
  // A reply that cannot be sent is lost; the caller times out on its side.
  (void)conn_->Publish(msg.reply, std::move(reply));
}

void Responder::Close() {
  conn_->Close();
}

base::Result<std::unique_ptr<Responder>> Connect(const std::string& url, const std::string& cid,
                                                 TokenFunc token) {
  nats::Options options = ClientOptions(url);
  options.token_handler = std::move(token);
  options.name = std::string(kConnectorConnectionNamePrefix) + cid;
  auto conn = TRY_WRAP(nats::Connection::Connect(std::move(options)), "connect as connector");
  return std::make_unique<Responder>(std::move(conn), cid);
}

}  // namespace natslink

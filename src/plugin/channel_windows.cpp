#include "plugin/channel.h"

namespace plugin {

// Plugin processes never start on Windows (Starter::Start refuses them), so
// no channel is ever opened: the instance code links against these, and a
// channel it might look at counts as closed.
std::shared_ptr<Conn> Conn::New(int, int, std::shared_ptr<const void>, Handler, std::stop_token,
                                std::size_t) {
  return nullptr;
}

Conn::~Conn() = default;

base::Result<nlohmann::json> Conn::Call(const base::Context&, std::string_view) {
  return base::Failf("channel closed");
}

base::Result<nlohmann::json> Conn::Call(const base::Context&, std::string_view,
                                        const nlohmann::json&) {
  return base::Failf("channel closed");
}

bool Conn::Start(const base::Context&, base::Canceler, std::string_view, const nlohmann::json&,
                 Done&) {
  return false;
}

void Conn::Close() {}

bool Conn::Closed() const {
  return true;
}

std::optional<base::Error> Conn::Err() const {
  return std::nullopt;
}

bool Conn::WaitClosed(const base::Context&) const {
  return true;
}

}  // namespace plugin

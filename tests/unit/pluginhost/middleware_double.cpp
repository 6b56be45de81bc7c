/*
 * Test double for the middleware requester. Request checks each call's deadline and subject,
 * records the payload, then answers by op: it fails events whose id was refused and serves
 * download chunks by seq from the scripted list. RefuseEvents and SetDownloads set that script
 * before or between requests, and Sent and Forwarded read back what was recorded. Every member
 * takes the same mutex, so plugin threads may call Request while the test reads results.
 */
#include "middleware_double.h"

#include <gtest/gtest.h>

#include "natslink/service.h"

namespace pluginhost_test {

// Built once on first use. The event check compares a payload's key count with this list's size
// and requires each key as a string, so only a payload with exactly these keys passes.
const std::vector<std::string>& EventKeys() {
  static const std::vector<std::string> keys = {
      "op",          "token",    "version", "source", "integration", "dev_project",
      "event_id",    "issue_key", "summary", "author", "trigger",     "action",
      "instruction", "url",      "at",      "context", "repo",       "ref"};
  return keys;
}

void MiddlewareDouble::RefuseEvents(std::set<std::string> ids) {
  std::lock_guard lock(mu_);
  refused_ = std::move(ids);
}

void MiddlewareDouble::SetDownloads(std::vector<nlohmann::json> replies) {
  std::lock_guard lock(mu_);
  downloads_ = std::move(replies);
}

base::Result<nlohmann::json> MiddlewareDouble::Request(const base::Context& ctx,
                                                       std::string_view subject,
                                                       const nlohmann::json& payload) {
  EXPECT_TRUE(ctx.Deadline().has_value()) << "every request has a deadline: " << subject;
  const std::string op = payload.value("op", "");
  EXPECT_EQ(subject, natslink::CommandSubject(op));
  std::lock_guard lock(mu_);
  // Every payload is kept, even one later refused or failing a check, so Sent shows everything
  // that was asked. Forwarded holds only the event ids that were accepted.
  sent_.push_back(payload);
  if (op == natslink::kOpEvent) {
    EXPECT_EQ(payload.size(), EventKeys().size()) << payload.dump();
    for (const std::string& key : EventKeys()) {
      EXPECT_TRUE(payload.contains(key) && payload[key].is_string()) << key << " in " << payload.dump();
    }
    const std::string id = payload.value("event_id", "");
    if (refused_.contains(id)) return base::Failf("{}: event {} refused", subject, id);
    forwarded_.push_back(id);
    return nlohmann::json{{"ok", true}};
  }
  if (op == natslink::kOpDownload) {
    // seq indexes the scripted replies directly. With three replies, seq 0 to 2 are answered and
    // seq 3 fails with "no chunk 3".
    const auto seq = payload.at("seq").get<std::size_t>();
    if (seq >= downloads_.size()) return base::Failf("{}: no chunk {}", subject, seq);
    return downloads_[seq];
  }
  return nlohmann::json::object();
}

std::vector<nlohmann::json> MiddlewareDouble::Sent(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& p : sent_) {
    if (p.value("op", "") == op) out.push_back(p);
  }
  return out;
}

std::vector<std::string> MiddlewareDouble::Forwarded() const {
  std::lock_guard lock(mu_);
  return forwarded_;
}

}  // namespace pluginhost_test

// A strict stand-in for the middleware behind the guest link: every request
// is recorded, and one answer per operation is given from a script.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "natslink/requester.h"
#include "natslink/service.h"

namespace agent_test {

struct Sent {
  std::string subject;
  nlohmann::json payload;
};

class FakeRequester : public natslink::Requester {
 public:
  // The answers for `op`, given in turn; the last one repeats.
  void Answer(const std::string& op, base::Result<nlohmann::json> reply) {
    std::lock_guard lock(mu_);
    answers_[op].push_back(std::move(reply));
  }

  base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view subject,
                                       const nlohmann::json& payload) override {
    EXPECT_TRUE(ctx.Deadline().has_value()) << "every request has a deadline: " << subject;
    EXPECT_TRUE(payload.is_object());
    const std::string op = payload.value("op", "");
    EXPECT_EQ(subject, natslink::CommandSubject(op));
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(subject), payload});
    auto& queue = answers_[op];
    if (queue.empty()) return nlohmann::json::object();
    base::Result<nlohmann::json> reply = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return reply;
  }

  std::vector<Sent> All() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<nlohmann::json> PayloadsOf(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& s : sent_) {
      if (s.payload.value("op", "") == op) out.push_back(s.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::map<std::string, std::deque<base::Result<nlohmann::json>>> answers_;
};

}  // namespace agent_test

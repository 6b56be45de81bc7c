// A stand-in for the middleware in the link's tests, and a bounded wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "nats/connection.h"

namespace natslink {

using namespace std::chrono_literals;
using nlohmann::json;

// Plays the middleware: answers each request on its "reply" inbox with what
// `answer` gives for the request, and keeps the requests.
class FakeMiddleware {
 public:
  FakeMiddleware(const std::string& url, std::function<std::string(const json&)> answer)
      : answer_(std::move(answer)) {
    conn_ = std::move(*nats::Connection::Connect(
        {.url = url, .reconnect_wait = 10ms, .retry_on_failed_connect = true}));
    sub_ = std::move(*conn_->Subscribe("data.cmd.>", "", [this](nats::Msg msg) {
      auto request = *base::ParseJSON(msg.data);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(request);
      }
      const std::string reply = answer_(request);
      if (!reply.empty()) (void)conn_->Publish(request["reply"].get<std::string>(), reply);
    }));
    (void)conn_->Flush(5s);
  }
  std::vector<json> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Sends `data` on `subject` and waits until the server has it.
  void Send(const std::string& subject, const std::string& data) {
    ASSERT_TRUE(conn_->Publish(subject, data));
    ASSERT_TRUE(conn_->Flush(5s));
  }

 private:
  // What the subscription's handler uses is declared first, so that the
  // subscription, which waits for a handler call in progress, ends first.
  std::function<std::string(const json&)> answer_;
  std::mutex mu_;
  std::vector<json> seen_;
  std::unique_ptr<nats::Connection> conn_;
  std::unique_ptr<nats::Subscription> sub_;
};

// Whether `done` holds within 5 s.
inline bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace natslink

// Helpers for the HTTP gate's tests: rules, a scripted resolver and a short
// form of a request's outcome.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "egress/http_gate.h"

namespace egress::testing {

inline Rule HostRule(std::string host, std::vector<std::string> methods = {},
                     std::vector<std::string> prefixes = {}) {
  return Rule{
      .host = std::move(host), .methods = std::move(methods), .path_prefixes = std::move(prefixes)};
}

inline Rule WebRule(std::vector<std::string> allow = {}, std::vector<std::string> deny = {},
                    std::vector<std::string> types = {}, std::vector<std::string> methods = {}) {
  auto policy = NewWebPolicy(allow, deny, types);
  return Rule{.methods = std::move(methods), .web = std::move(policy).value()};
}

// A resolver that answers from a script and counts the questions. A host may
// have several answers, given out one per question, the last one repeated.
// Unscripted hosts fail with "no such host". Copies share their script.
class ScriptedLookup {
 public:
  void Answer(const std::string& host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(state_->mu);
    state_->answers[host] = std::move(answers);
  }
  int Questions(const std::string& host) const {
    std::lock_guard lock(state_->mu);
    return state_->questions[host];
  }
  LookupFunc Func() const {
    return [state = state_](const std::string& host) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(state->mu);
      const int n = state->questions[host]++;
      const auto it = state->answers.find(host);
      if (it == state->answers.end() || it->second.empty()) return base::Failf("no such host");
      return it->second[std::min<std::size_t>(n, it->second.size() - 1)];
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, int> questions;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "200", or the error's text.
inline std::string Outcome(const base::Result<HTTPResponse>& r) {
  return r ? std::to_string(r->status) : r.error().message();
}

}  // namespace egress::testing

// Turns an interrupt (SIGINT) or a termination request (SIGTERM) into the end
// of a context.
//
// While a SignalContext lives, those signals only cancel its context: a second
// one during a slow shutdown is absorbed instead of killing the process. The
// destructor restores the previous handlers. One at a time per process.
#pragma once

#include <thread>

#include "base/context.h"

namespace cmd {

class SignalContext {
 public:
  explicit SignalContext(const base::Context& parent = base::Context::Background());
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  ~SignalContext();

  const base::Context& context() const { return context_; }

 private:
  base::Context context_;
  base::Canceler cancel_;
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
};

}  // namespace cmd

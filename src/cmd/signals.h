// Turns an interrupt (SIGINT) or a termination request (SIGTERM) into the end
// of a context; on Windows the console's Ctrl-C, Ctrl-Break and close events
// and a service stop do the same.
//
// While a SignalContext lives, those signals only cancel its context: a second
// one during a slow shutdown is absorbed instead of killing the process. The
// destructor restores the previous handlers. One at a time per process.
#pragma once

#include <memory>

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
  struct Watch;  // how the system's stop requests reach `cancel_`
  base::Context context_;
  base::Canceler cancel_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace cmd

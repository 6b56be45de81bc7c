/*
 * SignalContext turns SIGINT and SIGTERM into cancellation of a context, optionally derived from a
 * parent, and puts back the previous handler when destroyed. The tests raise real signals in the
 * test process itself, so a handler that failed to absorb a signal would end the test run.
 */
#include "cmd/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace cmd {
namespace {

using namespace std::chrono_literals;

// Polls for up to 500 × 10 ms = 5 s, because the test cannot assume Done turns true at the moment
// raise returns.
bool WaitDone(const base::Context& ctx) {
  for (int i = 0; i < 500 && !ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
  return ctx.Done();
}

TEST(SignalContextTest, InterruptAndTerminationCancelAndRepeatsAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SignalContext signals;
    EXPECT_FALSE(signals.context().Done());
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_TRUE(WaitDone(signals.context()));
    EXPECT_TRUE(signals.context().Err()->Is(base::kCanceled));
    // A second signal during shutdown must not kill the process (this test).
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_EQ(::raise(sig), 0);
    // Gives the repeated signals time to be handled while the SignalContext still lives. If they
    // ended the process, the loop would never reach its next signal.
    std::this_thread::sleep_for(20ms);
  }
}

TEST(SignalContextTest, ReleaseRestoresPreviousHandler) {
  // A static volatile sig_atomic_t lets the captureless lambda, which converts to a plain handler
  // pointer, record the signal from inside the handler.
  static volatile sig_atomic_t seen = 0;
  struct sigaction mine {
  }, old{};
  // While SignalContext lives, SIGTERM must reach its handler and not this one. After it is
  // destroyed, this handler must be back, so seen turns 1. The original handler is reinstated at
  // the end.
  mine.sa_handler = [](int) { seen = 1; };
  sigemptyset(&mine.sa_mask);
  ::sigaction(SIGTERM, &mine, &old);
  {
    SignalContext signals;
    ::raise(SIGTERM);
    ASSERT_TRUE(WaitDone(signals.context()));
    EXPECT_EQ(seen, 0);
  }
  ::raise(SIGTERM);
  EXPECT_EQ(seen, 1);
  ::sigaction(SIGTERM, &old, nullptr);
}

// Cancelling the parent marks the signal context done at once, with no wait.
TEST(SignalContextTest, ParentEndPropagates) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  SignalContext signals(parent);
  cancel();
  EXPECT_TRUE(signals.context().Done());
}

}  // namespace
}  // namespace cmd

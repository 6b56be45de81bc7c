// libnats ends its threads (a subscription's delivery thread among them)
// some time after the objects they serve are destroyed. A test program that
// exited while one still ran could cut it off after OpenSSL had been cleaned
// up, leaving that thread's random generator behind for the leak check to
// report. So a program that uses libnats waits for its threads after its
// last test.
#include <gtest/gtest.h>
#include <nats/nats.h>

namespace {

class LibnatsTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    // Waits at most this long for what is still winding down; a program
    // whose tests never used libnats has nothing to end.
    const natsStatus status = nats_CloseAndWait(10000);
    if (status == NATS_NOT_INITIALIZED) return;
    EXPECT_EQ(status, NATS_OK) << "libnats did not end its threads: " << natsStatus_GetText(status)
                               << " (a connection or subscription was not destroyed)";
  }
};

const ::testing::Environment* const kRegistered = ::testing::AddGlobalTestEnvironment(new LibnatsTeardown);

}  // namespace

#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace {

using testing_support::NotifySocket;

class NotifyServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  testing_support::TempDir dir_;
};

TEST_F(NotifyServiceManagerTest, SendsEachStateAsOneDatagramToPathAndAbstractSockets) {
  const std::string abstract = "@connector-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir_.File("notify"), abstract}) {
    SCOPED_TRACE(address);
    NotifySocket manager(address);
    ASSERT_TRUE(manager.bound());
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    ASSERT_TRUE(base::NotifyServiceManager("READY=1"));
    ASSERT_TRUE(base::NotifyServiceManager("STOPPING=1"));
    EXPECT_EQ(manager.Take(), "READY=1");
    EXPECT_EQ(manager.Take(), "STOPPING=1");
    EXPECT_EQ(manager.Take(), std::nullopt);
  }
}

TEST_F(NotifyServiceManagerTest, SendsNothingWhenNoManagerAsked) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    if (unset == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", unset, 1);
    }
    EXPECT_TRUE(base::NotifyServiceManager("READY=1"));
  }
  EXPECT_EQ(manager.Take(), std::nullopt);
}

TEST_F(NotifyServiceManagerTest, RefusesAddressesItCannotReach) {
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"relative/notify", "notify service manager: unsupported socket address relative/notify"},
      {"vsock:2:1234", "notify service manager: unsupported socket address vsock:2:1234"},
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "unsupported socket address"},
      {dir_.File("nobody-listens"),
       "notify service manager: send to " + dir_.File("nobody-listens")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ::setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    auto sent = base::NotifyServiceManager("READY=1");
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message().find(c.error), std::string::npos) << sent.error().message();
  }
}

}  // namespace

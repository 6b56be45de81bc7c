/*
 * Checks how WsDial splits a URL. For ws and wss it gives a dial address with an explicit port
 * (443 for wss, 80 for ws when none is given) and a separate path, with the query staying on the
 * address. Other schemes, text that is not a URL and the empty string come back unchanged with an
 * empty path.
 */
#include "natslink/ws_dial.h"

#include <gtest/gtest.h>

namespace natslink {
namespace {

TEST(WsDialTest, Forms) {
  struct Case {
    const char* url;
    const char* address;
    const char* path;
  };
  const Case cases[] = {
      {"wss://mw.example.com/nats", "wss://mw.example.com:443", "/nats"},
      {"ws://127.0.0.1:4222/", "ws://127.0.0.1:4222", ""},
      {"ws://host", "ws://host:80", ""},
      {"wss://host:8443/a/b?x=1", "wss://host:8443?x=1", "/a/b"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222", ""},
      {"nats://host/path", "nats://host/path", ""},
      {"not a url", "not a url", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const WsAddress got = WsDial(c.url);
    EXPECT_EQ(got.url, c.address) << c.url;
    EXPECT_EQ(got.path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace natslink

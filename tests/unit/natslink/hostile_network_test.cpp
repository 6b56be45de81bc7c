// The guest link across a bad network: a relay between it and nats-server
// slices, delays, stalls, cuts and resets, over nats:// and ws://. Requests
// either get their own answer or end with their deadline's text, and the
// link recovers once the network heals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "natslink/link.h"
#include "support/faulty_relay.h"
#include "support/nats_server.h"
#include "unit/natslink/fake_middleware.h"

namespace natslink {
namespace {

using testing_support::FaultyRelay;
using testing_support::NatsServer;
using Mode = FaultyRelay::Mode;

struct Network {
  std::string name;
  std::string scheme;
  int server_port;
};

std::vector<Network> Networks(const NatsServer& server) {
  return {{"nats", "nats", server.port()}, {"ws", "ws", server.ws_port()}};
}

// An echo middleware: the answer names the request's own number.
std::string Echo(const json& request) { return json{{"n", request.value("n", -1)}}.dump(); }

base::Result<json> Ask(Link& link, int n, base::Duration within = 5s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
  return link.Request(ctx, "data.cmd.echo", {{"n", n}});
}

void ExpectAnswered(Link& link, int n, const std::string& when) {
  auto got = Ask(link, n);
  ASSERT_TRUE(got) << when << ": " << got.error().message();
  EXPECT_EQ((*got)["n"], n) << when;
}

void ExpectOwnAnswerOrDeadline(Link& link, int n, const std::string& when) {
  auto got = Ask(link, n, 3s);
  if (got) {
    EXPECT_EQ((*got)["n"], n) << when;
  } else {
    EXPECT_EQ(got.error().message(), "await reply to data.cmd.echo: context deadline exceeded") << when;
  }
}

TEST(HostileNetworkTest, SlicedAndDelayedTrafficStillCarriesEveryRequest) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), Echo);
  for (const Network& net : Networks(server)) {
    FaultyRelay relay(net.server_port);
    relay.SetMode(Mode::kSingleBytes);
    auto link = ConnectGuest(net.scheme + "://127.0.0.1:" + std::to_string(relay.port()), 5s);
    ASSERT_TRUE(link) << net.name;
    for (int n = 0; n < 5; ++n) ExpectAnswered(**link, n, net.name + " single bytes");
    relay.SetMode(Mode::kDelay, 30ms);
    for (int n = 5; n < 10; ++n) ExpectAnswered(**link, n, net.name + " delayed");
    EXPECT_EQ(relay.accepted(), 1) << net.name << ": the connection survived";
  }
}

TEST(HostileNetworkTest, AStallEndsRequestsWithTheirDeadlineAndHealingBringsAnswersBack) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), Echo);
  for (const Network& net : Networks(server)) {
    FaultyRelay relay(net.server_port);
    auto link = ConnectGuest(net.scheme + "://127.0.0.1:" + std::to_string(relay.port()), 5s);
    ASSERT_TRUE(link) << net.name;
    ExpectAnswered(**link, 1, net.name + " before");
    relay.SetMode(Mode::kStall);
    auto stalled = Ask(**link, 2, 300ms);
    ASSERT_FALSE(stalled) << net.name;
    EXPECT_EQ(stalled.error().message(), "await reply to data.cmd.echo: context deadline exceeded");
    relay.SetMode(Mode::kPass);
    // The late answer to 2 goes nowhere; 3 gets its own.
    ExpectAnswered(**link, 3, net.name + " healed");
    EXPECT_EQ((*link)->Waiting(), 0u);
  }
}

TEST(HostileNetworkTest, ACutOrResetConnectionIsReplaced) {
  NatsServer server;
  FakeMiddleware middleware(server.NatsUrl(), Echo);
  for (const Network& net : Networks(server)) {
    FaultyRelay relay(net.server_port);
    auto link = ConnectGuest(net.scheme + "://127.0.0.1:" + std::to_string(relay.port()), 5s);
    ASSERT_TRUE(link) << net.name;
    ExpectAnswered(**link, 1, net.name + " before");

    // The answer to 2 is cut in the middle of its frame, and a request sent
    // at once after a reset may go into the dying connection: each is either
    // answered with its own answer or ends with its deadline, never with
    // another request's answer. Once the link is back, requests go on.
    relay.CutNextServerPiece();
    ExpectOwnAnswerOrDeadline(**link, 2, net.name + " cut");
    EXPECT_TRUE(Eventually([&] { return relay.accepted() >= 2; })) << net.name << ": no new connection";
    ExpectAnswered(**link, 3, net.name + " after the cut");

    const int before = relay.accepted();
    relay.ResetAll();
    ExpectOwnAnswerOrDeadline(**link, 4, net.name + " reset");
    EXPECT_TRUE(Eventually([&] { return relay.accepted() > before; })) << net.name << ": no new connection";
    ExpectAnswered(**link, 5, net.name + " after the reset");
  }
}

// A stall longer than the client's ping interval: the client gives the
// connection up, and a new one carries the traffic once the network heals.
TEST(HostileNetworkTest, AStallLongerThanThePingIntervalEndsInANewConnection) {
  NatsServer server;
  for (const Network& net : Networks(server)) {
    FaultyRelay relay(net.server_port);
    auto conn = nats::Connection::Connect({.url = net.scheme + "://127.0.0.1:" + std::to_string(relay.port()),
                                           .connect_timeout = 500ms,
                                           .reconnect_wait = 100ms,
                                           .ping_interval = 100ms,
                                           .max_pings_out = 2});
    ASSERT_TRUE(conn) << net.name << ": " << conn.error().message();
    relay.SetMode(Mode::kStall);
    EXPECT_TRUE(Eventually([&] { return !(*conn)->IsConnected(); })) << net.name;
    relay.SetMode(Mode::kPass);
    EXPECT_TRUE(Eventually([&] { return (*conn)->IsConnected(); })) << net.name;
    EXPECT_GE(relay.accepted(), 2) << net.name;
    auto sub = (*conn)->SubscribeSync("after");
    ASSERT_TRUE(sub);
    ASSERT_TRUE((*conn)->Publish("after", "stall"));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto msg = (*sub)->NextMsg(ctx);
    ASSERT_TRUE(msg) << net.name;
    EXPECT_EQ(msg->data, "stall");
  }
}

}  // namespace
}  // namespace natslink

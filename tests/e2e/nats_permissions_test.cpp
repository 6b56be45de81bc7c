// The service's NATS permissions, enforced by a real nats-server through the
// development middleware's auth callout: each kind of client may do what the
// link needs and is refused everything else. Clients are the NATS project's
// C client (libnats) and, for the responder, the connector's own.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "identity/identity.h"
#include "middleware.h"
#include "natslink/link.h"
#include "natslink/responder.h"
#include "support/nats_server.h"

namespace {

using nlohmann::json;
using testing_support::NatsServer;

// Upper bound in milliseconds for each flush and each wait for one message. Checks that expect
// nothing to arrive count queued messages after a flush rather than waiting, so a passing test
// never sits out this full span.
constexpr int kWaitMs = 5000;

// Settings for one connection. An empty field is never passed to libnats, so a default-constructed
// value connects with no credentials at all.
struct Credentials {
  std::string token{};
  std::string user{};
  std::string password{};
  std::string inbox_prefix{};
};

// One libnats connection, closed with the object.
class Client {
 public:
  // Each option call runs only while the status is still NATS_OK, so the status returned is that
  // of the first call that failed. Reconnecting is switched off so that a refused connection ends
  // in an error rather than in retries. `out` is assigned only on success and is otherwise left as
  // it was, which is why callers pass a null pointer and then check that it stays null.
  static natsStatus Connect(const std::string& url, const Credentials& creds, std::unique_ptr<Client>& out) {
    auto client = std::make_unique<Client>();
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, false);
    if (s == NATS_OK && !creds.token.empty()) s = natsOptions_SetToken(opts, creds.token.c_str());
    if (s == NATS_OK && !creds.user.empty()) s = natsOptions_SetUserInfo(opts, creds.user.c_str(), creds.password.c_str());
    // Guests get an inbox prefix ending in their gid. Replies to their requests then land under a
    // subject inside their own inbox.
    if (s == NATS_OK && !creds.inbox_prefix.empty()) {
      s = natsOptions_SetCustomInboxPrefix(opts, creds.inbox_prefix.c_str());
    }
    if (s == NATS_OK) s = natsConnection_Connect(&client->nc_, opts);
    // The options are destroyed whether or not the connection came up.
    natsOptions_Destroy(opts);
    if (s == NATS_OK) out = std::move(client);
    return s;
  }

  // The subscriptions are destroyed before the connection they were made on.
  ~Client() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc_);
  }

  // A synchronous subscription, sent to the server.
  natsSubscription* Subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    // A local failure yields null and records nothing. A refusal by the server arrives
    // asynchronously, so a subscription the server refused still comes back non-null; tests read
    // the refusal from LastError instead.
    if (natsConnection_SubscribeSync(&sub, nc_, subject.c_str()) != NATS_OK) return nullptr;
    subs_.push_back(sub);
    // The flush makes sure the server has registered the interest before anything is published to
    // it. Without it, a publish from another connection could overtake the subscription.
    Flush();
    return sub;
  }
  void Publish(const std::string& subject, const std::string& data = "{}") {
    // When it fails, ASSERT_EQ returns from Publish only, not from the test. The flush that
    // follows makes any permission error arrive before the caller reads LastError.
    ASSERT_EQ(natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())), NATS_OK);
    Flush();
  }
  // Once the server's answer to a ping is back, it has dealt with everything
  // sent before, and whatever it sent before (messages, errors) has arrived.
  void Flush() { natsConnection_FlushTimeout(nc_, kWaitMs); }
  // The server's last error text on this connection; empty when none.
  std::string LastError() {
    const char* text = nullptr;
    natsConnection_GetLastError(nc_, &text);
    // libnats may leave the text pointer null; that case is mapped to the empty string the tests
    // compare against.
    return text != nullptr ? text : "";
  }

 private:
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

// Counts the messages already delivered and waiting, without blocking. Callers flush first, so a
// zero means the server delivered nothing.
std::uint64_t Queued(natsSubscription* sub) {
  std::uint64_t n = 0;
  EXPECT_EQ(natsSubscription_QueuedMsgs(sub, &n), NATS_OK);
  return n;
}

// Blocks up to kWaitMs for one message and frees it. On a timeout `msg` stays null.
bool Receives(natsSubscription* sub) {
  natsMsg* msg = nullptr;
  const bool got = natsSubscription_NextMsg(&msg, sub, kWaitMs) == NATS_OK;
  natsMsg_Destroy(msg);
  return got;
}

// The connector id, tokens and key of one paired connector. A field is empty when the service's
// reply lacked it, because the replies are read with value(key, "").
struct Paired {
  std::string cid;
  std::string access;
  std::string refresh;
  std::optional<identity::Identity> key{};
};

// The "jti" of a token's payload.
std::string TokenId(const std::string& token) {
  // The payload is the part between the first and second dot. For "h.p.s", first is 1 and second
  // is 3, so the substring starts at 2 with length 1, giving "p". A payload that fails to decode
  // or parse, or that is not an object, yields an empty id.
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  auto payload = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  auto claims = base::ParseJSON(payload.value_or(""));
  return claims && claims->is_object() ? claims->value("jti", "") : "";
}

class NatsPermissionsE2E : public ::testing::Test {
 protected:
  // callout_ and server_ are members already constructed by this point. The middleware starts with
  // the pairing code "K-perm". service_ logs in as the middleware user with the callout's
  // password.
  void SetUp() override {
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-perm", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    ASSERT_EQ(Client::Connect(server_.NatsUrl(), {.user = "middleware", .password = callout_.password()}, service_),
              NATS_OK);
  }

  // Asks the service over a guest link of the connector's own client.
  json Ask(const std::string& op, json payload) {
    // Each call opens and closes its own guest link, so calls share no connection. When the link
    // fails the test has already failed, and an empty object is returned.
    auto link = natslink::ConnectGuest(server_.WsUrl(), std::chrono::seconds(10));
    EXPECT_TRUE(link) << link.error().message();
    if (!link) return json::object();
    payload["op"] = op;
    auto reply = (*link)->Request("data.cmd." + op, payload);
    EXPECT_TRUE(reply) << reply.error().message();
    (*link)->Close();
    return reply.value_or(json::object());
  }

  Paired Pair() {
    auto key = identity::Identity::Generate();
    const json reply = Ask("connector_claim", {{"pubkey", key.PubB64()}, {"label", "perm"}, {"code", mw_->code()}});
    // The claim reply is read first and the code is replaced afterwards. This lets a second Pair
    // in the same test claim with a fresh code; a used code is refused, as the pairing tests show.
    mw_->NewCode();
    return {reply.value("connector_id", ""), reply.value("access", ""), reply.value("refresh", ""), key};
  }

  // The connector's new tokens after a refresh.
  Paired Refresh(const Paired& connector) {
    // The signed text is "connector-refresh:<cid>:<jti>", built from the refresh token's own id
    // and signed with the key generated at pairing.
    const std::string signed_text = "connector-refresh:" + connector.cid + ":" + TokenId(connector.refresh);
    const json reply = Ask("connector_refresh", {{"refresh", connector.refresh},
                                                 {"sig", connector.key->Sign(signed_text)},
                                                 {"version", "v0.7.4"}});
    return {connector.cid, reply.value("access", ""), reply.value("refresh", ""), connector.key};
  }

  std::unique_ptr<Client> Guest(const std::string& gid) {
    std::unique_ptr<Client> guest;
    // The token and the inbox prefix carry the same gid. Everything the guest may read thus sits
    // under "_INBOX.<gid>".
    EXPECT_EQ(Client::Connect(server_.NatsUrl(), {.token = "guest." + gid, .inbox_prefix = "_INBOX." + gid}, guest),
              NATS_OK);
    return guest;
  }
  std::unique_ptr<Client> Connector(const Paired& connector) {
    std::unique_ptr<Client> client;
    // A connector connects with its access token alone.
    EXPECT_EQ(Client::Connect(server_.NatsUrl(), {.token = connector.access}, client), NATS_OK);
    return client;
  }

  // callout_ is declared before server_ because the server's configuration comes from it, and
  // members are initialised in declaration order.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  std::unique_ptr<Client> service_;  // the middleware's own user
};

// Two distinct 32-character gids: the guest under test uses the first, and the second stands for
// someone else's inbox.
const std::string kGid = "00112233445566778899aabbccddeeff";
const std::string kOtherGid = "ffeeddccbbaa99887766554433221100";

TEST_F(NatsPermissionsE2E, AGuestSendsRequestsAndReadsItsOwnInbox) {
  // The service subscribes to the request subjects as the responder would. The test then checks
  // both directions: the guest's request arrives there, and a reply published by the service
  // reaches the guest's inbox.
  natsSubscription* requests = service_->Subscribe("data.cmd.*");
  auto guest = Guest(kGid);
  ASSERT_TRUE(guest);
  natsSubscription* inbox = guest->Subscribe("_INBOX." + kGid + ".>");
  ASSERT_NE(inbox, nullptr);
  guest->Publish("data.cmd.x");
  EXPECT_TRUE(Receives(requests));
  service_->Publish("_INBOX." + kGid + ".1");
  EXPECT_TRUE(Receives(inbox));
  EXPECT_EQ(guest->LastError(), "");
}

TEST_F(NatsPermissionsE2E, AGuestReadsNoOtherInboxNorAConnectorsSubjects) {
  const Paired connector = Pair();
  struct Case {
    std::string subscribe;
    std::string published;
  };
  // Each case pairs a subscription the guest must be refused with a message the service publishes
  // that would match it. The cases are: another inbox, all inboxes, all connector subjects, and
  // the full wildcard.
  for (const Case& c : {Case{"_INBOX." + kOtherGid + ".>", "_INBOX." + kOtherGid + ".1"},
                        Case{"_INBOX.>", "_INBOX." + kOtherGid + ".1"},
                        Case{"events.connector.>", "events.connector." + connector.cid + ".mcp/list"},
                        Case{">", "events.connector." + connector.cid + ".mcp/list"}}) {
    // A new guest per case keeps LastError limited to that case.
    auto guest = Guest(kGid);
    ASSERT_TRUE(guest);
    natsSubscription* sub = guest->Subscribe(c.subscribe);
    service_->Publish(c.published);
    // After this flush, both the refusal and any delivered message have arrived.
    guest->Flush();
    EXPECT_NE(guest->LastError().find("Permissions Violation for Subscription to"), std::string::npos)
        << c.subscribe << ": " << guest->LastError();
    // The handle exists because the refusal comes asynchronously. An empty queue shows that
    // nothing leaked through.
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(Queued(sub), 0u) << c.subscribe;
  }
}

TEST_F(NatsPermissionsE2E, OnlyTheServicePublishesOnAConnectorsSubjects) {
  const Paired connector = Pair();
  auto listening = Connector(connector);
  ASSERT_TRUE(listening);
  natsSubscription* calls = listening->Subscribe("events.connector." + connector.cid + ".>");
  ASSERT_NE(calls, nullptr);
  const std::string subject = "events.connector." + connector.cid + ".mcp/call";

  auto guest = Guest(kGid);
  auto same_connector = Connector(connector);
  ASSERT_TRUE(guest && same_connector);
  // Both a guest and a second connection holding the same connector's token must be refused
  // publishing on that connector's subjects.
  for (Client* intruder : {guest.get(), same_connector.get()}) {
    intruder->Publish(subject);
    EXPECT_NE(intruder->LastError().find("Permissions Violation for Publish to"), std::string::npos)
        << intruder->LastError();
  }
  // Flushing the listener first means any message that slipped through would already be queued.
  listening->Flush();
  EXPECT_EQ(Queued(calls), 0u);

  // This control proves the listener can receive at all, so the zero above comes from the
  // refusals.
  service_->Publish(subject);
  EXPECT_TRUE(Receives(calls));
}

TEST_F(NatsPermissionsE2E, AConnectorReadsOnlyItsOwnSubjectsAndAnswersTheServicesCalls) {
  const Paired mine = Pair();
  const Paired other = Pair();
  auto connector = Connector(mine);
  ASSERT_TRUE(connector);
  natsSubscription* foreign = connector->Subscribe("events.connector." + other.cid + ".>");
  service_->Publish("events.connector." + other.cid + ".mcp/list");
  connector->Flush();
  EXPECT_NE(connector->LastError().find("Permissions Violation for Subscription to"), std::string::npos)
      << connector->LastError();
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(Queued(foreign), 0u);

  // The connector's own responder, over WebSocket, answers on the reply subject.
  auto responder = natslink::Connect(server_.WsUrl(), mine.cid, [&] { return mine.access; });
  ASSERT_TRUE(responder) << responder.error().message();
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  // The handler echoes the method name; Serve runs until `ctx` is cancelled.
  std::thread serving([&, ctx = ctx] {
    (void)(*responder)->Serve(ctx, [](const base::Context&, const std::string& method, const json&) {
      return base::Result<json>(json({{"method", method}}));
    });
  });
  const std::vector<std::string> own = {"events.connector." + mine.cid + ".>"};
  // Waits until the server shows the connector's connection holding exactly its own subject. Only
  // then is the call sure to find a subscriber.
  EXPECT_EQ(server_.SubjectsSettleAt("vorn-connector-" + mine.cid, own), own);
  // The timeout here is 10000 ms. The responder's answer comes back wrapped as ok/result.
  auto reply = mw_->Call(mine.cid, "mcp/list", json::object(), 10000);
  // Cancelling first lets Serve return. Only then can the join finish, before the responder and
  // the context go out of scope.
  stop();
  serving.join();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, json({{"ok", true}, {"result", {{"method", "mcp/list"}}}}));
}

TEST_F(NatsPermissionsE2E, ClientsWithoutAGrantAreRefused) {
  const Paired connector = Pair();
  // Every entry must fail to connect and leave `client` null. The entries are: no credentials, an
  // unknown token, "guest." with an empty gid, a 31-character gid, a 32-character gid of uppercase
  // 'F', the refresh token, an access token with a character appended, the middleware user with a
  // wrong password, and an unknown user.
  for (const Credentials& creds :
       {Credentials{}, Credentials{.token = "nope"}, Credentials{.token = "guest."},
        Credentials{.token = "guest." + kGid.substr(1)}, Credentials{.token = "guest." + std::string(32, 'F')},
        Credentials{.token = connector.refresh}, Credentials{.token = connector.access + "x"},
        Credentials{.user = "middleware", .password = "wrong"}, Credentials{.user = "someone", .password = "x"}}) {
    std::unique_ptr<Client> client;
    EXPECT_NE(Client::Connect(server_.NatsUrl(), creds, client), NATS_OK) << creds.token << creds.user;
    EXPECT_EQ(client, nullptr);
  }
  std::unique_ptr<Client> admitted;
  // The positive control: the same server admits the connector's real access token.
  EXPECT_EQ(Client::Connect(server_.NatsUrl(), {.token = connector.access}, admitted), NATS_OK);
}

TEST_F(NatsPermissionsE2E, AfterARefreshOnlyTheNewAccessTokenIsLetIn) {
  const Paired before = Pair();
  const Paired after = Refresh(before);
  ASSERT_FALSE(after.access.empty());
  ASSERT_NE(after.access, before.access);
  std::unique_ptr<Client> client;
  // `client` stays null after the refusal, so the second connect can assign it.
  EXPECT_NE(Client::Connect(server_.NatsUrl(), {.token = before.access}, client), NATS_OK);
  EXPECT_EQ(Client::Connect(server_.NatsUrl(), {.token = after.access}, client), NATS_OK);
}

TEST_F(NatsPermissionsE2E, AnExpiredAccessTokenIsRefused) {
  // A negative lifetime makes every access token issued from here on already expired when it is
  // presented.
  mw_->SetAccessLifetime(std::chrono::seconds(-1));
  const Paired expired = Pair();
  ASSERT_FALSE(expired.access.empty());
  std::unique_ptr<Client> client;
  EXPECT_NE(Client::Connect(server_.NatsUrl(), {.token = expired.access}, client), NATS_OK);
}

}  // namespace

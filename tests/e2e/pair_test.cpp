// `connector pair` end to end: the real binary, a real nats-server with its
// WebSocket listener, and the development middleware as the service.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

std::string WriteConfig(const TempDir& dir, const std::string& url) {
  return dir.Write("c.yaml", "middleware_url: " + url + "\nstate_dir: " + dir.File("state") +
                                 "\nproviders: []\n");
}

void ExpectPaired(const TempDir& dir, const devmiddleware::Middleware& mw,
                  const testing_support::ChildResult& run) {
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "paired — you can now run: connector run --config " + dir.File("c.yaml") + "\n");
  auto state = identity::Load(dir.File("state"));
  ASSERT_TRUE(state) << state.error().message();
  auto id = state->GetIdentity();
  ASSERT_TRUE(id);
  const auto claims = mw.PayloadsFor("connector_claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["pubkey"], id->PubB64());
  EXPECT_EQ(claims[0]["label"], "e2e-host");
  const auto reports = mw.PayloadsFor("connector_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["op"], "connector_report");
  EXPECT_EQ(reports[0]["token"], state->access);
  EXPECT_TRUE(reports[0]["repos"].is_null());
  EXPECT_EQ(reports[0]["version"], "v0.7.4");
  EXPECT_NE(run.err.find("paired: connector " + state->connector_id + " in org dev-org"), std::string::npos)
      << run.err;
  for (const std::string& secret : {state->access, state->refresh, state->seed}) {
    EXPECT_EQ(run.err.find(secret), std::string::npos) << "secret in the log";
  }
}

TEST(PairE2E, OverWebSocket) {
  NatsServer server;
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-ws");
  ASSERT_TRUE(mw) << mw.error().message();
  TempDir dir;
  const std::string config = WriteConfig(dir, server.WsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "K-ws", "--label", "e2e-host"});
  ExpectPaired(dir, **mw, run);
}

TEST(PairE2E, OverSecureWebSocketTrustedThroughTheDefaultPaths) {
  TempDir certs;
  auto cert = testing_support::MakeTestCert(certs);
  NatsServer server({.ws_cert_file = cert.cert_file, .ws_key_file = cert.key_file});
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-wss");
  ASSERT_TRUE(mw);
  TempDir dir;
  const std::string config = WriteConfig(dir, server.WsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "K-wss", "--label", "e2e-host"},
                        {{"SSL_CERT_FILE", cert.cert_file}});
  ExpectPaired(dir, **mw, run);
}

TEST(PairE2E, RefusedCodeWritesNothing) {
  NatsServer server;
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "right");
  ASSERT_TRUE(mw);
  TempDir dir;
  const std::string config = WriteConfig(dir, server.NatsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "wrong"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("pair: claim: data.cmd.connector_claim: invalid or used pairing code"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(base::ReadFile(dir.File("state/state.json")));
}

TEST(PairE2E, DevMiddlewareProgramPrintsItsCode) {
  NatsServer server;
  testing_support::Child mw({DEVMIDDLEWARE_BINARY, "--nats", server.NatsUrl(), "--code", "demo-code"});
  TempDir dir;
  const std::string config = WriteConfig(dir, server.WsUrl());
  // The program is ready once it has subscribed, which it does before printing.
  for (int i = 0; i < 100; ++i) {
    auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "demo-code"});
    if (run.exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  mw.Signal(SIGTERM);
  auto result = mw.Wait(std::chrono::seconds(10));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "pairing code: demo-code\n");
  EXPECT_NE(result.err.find("received connector_claim"), std::string::npos) << result.err;
  EXPECT_TRUE(base::ReadFile(dir.File("state/state.json")));
}

}  // namespace

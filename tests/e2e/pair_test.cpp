// `connector pair` end to end: the real binary, a real nats-server with its
// WebSocket listener, and the development middleware as the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "identity/state.h"
#include "natslink/responder.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

// A minimal configuration with no providers and the state directory inside `dir`. Returns the path
// of the file written.
std::string WriteConfig(const TempDir& dir, const std::string& url) {
  return dir.Write("c.yaml", "middleware_url: " + url + "\nstate_dir: " + dir.File("state") +
                                 "\nproviders: []\n");
}

// Checks several things. The binary exited 0 and printed the next step. The stored public key
// matches the one claim received. Exactly one report arrived, carrying the stored access token and
// the version. The log names the connector and the org.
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
  // With `providers: []` in the configuration, the report's repos field is null.
  EXPECT_TRUE(reports[0]["repos"].is_null());
  EXPECT_EQ(reports[0]["version"], "v0.7.4");
  EXPECT_NE(run.err.find("paired: connector " + state->connector_id + " in org dev-org"), std::string::npos)
      << run.err;
  // None of the access token, refresh token or seed may appear anywhere in stderr.
  for (const std::string& secret : {state->access, state->refresh, state->seed}) {
    EXPECT_EQ(run.err.find(secret), std::string::npos) << "secret in the log";
  }
}

TEST(PairE2E, OverWebSocket) {
  const auto callout = devmiddleware::AuthCallout::Generate();
  NatsServer server({.config = callout.ServerConfig()});
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-ws", callout);
  ASSERT_TRUE(mw) << mw.error().message();
  TempDir dir;
  const std::string config = WriteConfig(dir, server.WsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "K-ws", "--label", "e2e-host"});
  ExpectPaired(dir, **mw, run);
}

TEST(PairE2E, OverSecureWebSocketTrustedThroughTheDefaultPaths) {
  TempDir certs;
  auto cert = testing_support::MakeTestCert(certs);
  const auto callout = devmiddleware::AuthCallout::Generate();
  // The WebSocket listener serves TLS with a test certificate. The binary is told to trust it only
  // through the SSL_CERT_FILE environment variable, with nothing in the configuration.
  NatsServer server({.ws_cert_file = cert.cert_file, .ws_key_file = cert.key_file, .config = callout.ServerConfig()});
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-wss", callout);
  ASSERT_TRUE(mw);
  TempDir dir;
  const std::string config = WriteConfig(dir, server.WsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "K-wss", "--label", "e2e-host"},
                        {{"SSL_CERT_FILE", cert.cert_file}});
  ExpectPaired(dir, **mw, run);
}

TEST(PairE2E, RefusedCodeWritesNothing) {
  const auto callout = devmiddleware::AuthCallout::Generate();
  NatsServer server({.config = callout.ServerConfig()});
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "right", callout);
  ASSERT_TRUE(mw);
  TempDir dir;
  // This configuration points at the plain NATS URL. The claim still reaches the middleware and is
  // refused there.
  const std::string config = WriteConfig(dir, server.NatsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "wrong"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("pair: claim: data.cmd.connector_claim: invalid or used pairing code"),
            std::string::npos)
      << run.err;
  // A refused claim must leave no state file behind.
  EXPECT_FALSE(base::ReadFile(dir.File("state/state.json")));
}

// One HTTP/1.1 exchange with 127.0.0.1:port; the whole answer as text.
std::string Http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  // Returns an empty string when the connection fails. The answer includes both status line and
  // headers, so callers search for the body right after "\r\n\r\n".
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // With "Connection: close" the server ends the connection after answering, which is what lets
  // the receive loop below finish at end of stream.
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Reads until recv returns 0, when the peer has closed, or an error.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(PairE2E, DevMiddlewareProgramPairsAndCallsTheConnector) {
  // The demo's way: the program writes the server's configuration first.
  TempDir auth;
  // The program writes the server's auth configuration into `auth`. The server is then started
  // from that file before the program runs as the middleware.
  auto written = RunProgram({DEVMIDDLEWARE_BINARY, "--write-auth", auth.path()});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  NatsServer server({.config = base::ReadFile(auth.File("nats-auth.conf")).value_or("")});
  const int control_port = testing_support::FreePort();
  testing_support::Child mw({DEVMIDDLEWARE_BINARY, "--nats", server.NatsUrl(), "--auth", auth.path(), "--code",
                             "demo-code", "--listen", std::to_string(control_port)});
  // The control port must accept connections before any HTTP request is sent.
  ASSERT_TRUE(testing_support::WaitForPort(control_port, std::chrono::seconds(10)));
  // The body must be exactly the code followed by a newline.
  EXPECT_NE(Http(control_port, "GET", "/code").find("\r\n\r\ndemo-code\n"), std::string::npos);
  TempDir dir;
  const std::string config = WriteConfig(dir, server.WsUrl());
  auto run = RunProgram({CONNECTOR_BINARY, "pair", "--config", config, "--code", "demo-code"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The control endpoint reports the claim's op and the names of its fields, not their values.
  EXPECT_NE(Http(control_port, "GET", "/received").find(R"({"keys":["code","label","op","pubkey","reply"],"op":"connector_claim"})"),
            std::string::npos);

  // The middleware calls the connector's tools through the responder.
  auto state = identity::Load(dir.File("state"));
  ASSERT_TRUE(state);
  auto responder = natslink::Connect(server.WsUrl(), state->connector_id, [&] { return state->access; });
  ASSERT_TRUE(responder);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread serving([&, ctx = ctx] {
    (void)(*responder)->Serve(ctx, [](const base::Context&, const std::string& method, const nlohmann::json&) {
      return base::Result<nlohmann::json>(nlohmann::json({{"tools", nlohmann::json::array()}, {"method", method}}));
    });
  });
  // No subject check is made here, so a fixed 300 ms pause gives the responder time to subscribe
  // before the call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string answer =
      Http(control_port, "POST", "/call", R"({"cid":")" + state->connector_id + R"(","method":"mcp/list"})");
  EXPECT_NE(answer.find(R"({"ok":true,"result":{"method":"mcp/list","tools":[]}})"), std::string::npos) << answer;
  stop();
  serving.join();

  // On SIGTERM the program must exit 0. Its stdout holds only the pairing-code line.
  mw.Signal(SIGTERM);
  auto result = mw.Wait(std::chrono::seconds(10));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "pairing code: demo-code\n");
  EXPECT_NE(result.err.find("received connector_claim"), std::string::npos) << result.err;
}

}  // namespace

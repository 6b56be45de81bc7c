/*
 * Starts a real admin server for each test on a free loopback port, serving in a background
 * thread, with no plugin host, no catalogue and a configuration path that does not exist. SetUp
 * returns only once the port accepts connections. TearDown cancels the serving context, joins the
 * thread and expects Serve to have returned success. Send opens a new connection for every
 * request.
 */
#include "server_fixture.h"

#include "support/nats_server.h"

namespace admin {

void AdminServerTest::SetUp() {
  server_ = std::make_unique<Server>(Server::Options{.cfg_path = "/nonexistent/connector.yaml",
                                                     .version = "v0.7.4",
                                                     .pair = {},
                                                     .token = kToken,
                                                     .plugins = nullptr,
                                                     .catalog = nullptr});
  const int port = testing_support::FreePort();
  address_ = "127.0.0.1:" + std::to_string(port);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // served_ is written by the serving thread and read only in TearDown, after the join.
  serving_ = std::jthread([this] { served_ = server_->Serve(ctx_, address_, [] {}); });
  // Waits up to ten seconds for the port to accept, so no test sends before the server listens.
  ASSERT_TRUE(testing_support::WaitForPort(port, std::chrono::seconds(10)));
}

void AdminServerTest::TearDown() {
  // Serve runs until its context ends, so the cancel has to come before the join.
  cancel_();
  if (serving_.joinable()) serving_.join();
  // The error message is streamed only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(served_) << served_.error().message();
}

testing_support::HttpReply AdminServerTest::Send(const std::string& method, const std::string& target,
                                                 const RawHeaders& headers, const std::string& body) {
  testing_support::HttpConnection conn(address_);
  // A failed connect or send yields a default reply, whose status of 0 tests read as "no answer".
  if (!conn.Connected() || !conn.Send(testing_support::RawRequest(method, target, headers, body))) return {};
  return conn.Read().value_or(testing_support::HttpReply{});
}

RawHeaders AdminServerTest::Authorized() const {
  // Host is the server's own address, so the guard passes, and the cookie carries kToken.
  return {{"Host", address_}, {"Cookie", std::string("vorn_admin=") + kToken}};
}

}  // namespace admin

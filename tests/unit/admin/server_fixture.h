// A real admin server on a free loopback port, and requests to it through
// raw sockets with exactly the headers a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/server.h"
#include "support/http_client.h"

namespace admin {

using RawHeaders = std::vector<std::pair<std::string, std::string>>;

// 32 characters, as the server's own tokens.
inline constexpr char kToken[] = "Zm9vYmFyYmF6cXV4cXV1eHF1dXpxdXV4";

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "127.0.0.1:<port>"
  const std::string& address() const { return address_; }
  const Server& server() const { return *server_; }
  // Sends one request on a new connection; an empty reply (status 0) when
  // none came.
  testing_support::HttpReply Send(const std::string& method, const std::string& target,
                                  const RawHeaders& headers, const std::string& body = "");
  // Host of the server's own address, and the admin cookie.
  RawHeaders Authorized() const;

 private:
  std::string address_;
  std::unique_ptr<Server> server_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::jthread serving_;
  base::Status served_;
};

}  // namespace admin

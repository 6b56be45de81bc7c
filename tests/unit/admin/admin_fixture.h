// The admin routes of one Server, called directly (no socket, no guard or
// token check), over a temporary configuration and state directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/router.h"
#include "admin/server.h"
#include "admin/setup_routes.h"
#include "base/files.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace admin_test {

// Builds one admin::Server whose configuration file lies in a fresh temporary directory, and
// registers its routes on a Router, so tests reach handlers straight through Find.
class AdminRoutes {
 public:
  explicit AdminRoutes(admin::Server::Options options = {}) {
    // Any cfg_path the caller passes is replaced, so each instance works on its own file.
    options.cfg_path = tmp_.File("connector.yaml");
    if (options.version.empty()) options.version = "v0.7.4";
    server_ = std::make_unique<admin::Server>(std::move(options));
    admin::setupRoutes(router_, *server_);
  }

  admin::Response Call(const std::string& path, std::string body = "",
                       base::Context ctx = base::Context::Background()) const {
    const admin::Route* route = router_.Find(path);
    EXPECT_NE(route, nullptr) << path;
    // Every route reached here is expected to need a token, and each call is a POST whatever the
    // route.
    EXPECT_EQ(route->access, admin::Access::kToken) << path;
    return route->handler(admin::Request{
        .method = "POST", .target = path, .headers = {}, .body = std::move(body), .ctx = ctx});
  }

  // The answer's JSON; the test fails when it is not JSON.
  static nlohmann::json Body(const admin::Response& r) {
    EXPECT_EQ(r.content_type, "application/json");
    auto doc = base::ParseJSON(r.body);
    EXPECT_TRUE(doc.has_value()) << r.body;
    return doc.value_or(nlohmann::json());
  }

  std::string CfgPath() const { return server_->options().cfg_path; }
  // This is only a path under the temporary directory; nothing here creates it.
  std::string StateDir() const { return tmp_.File("state"); }
  std::string Secrets() const { return StateDir() + "/secrets"; }
  std::string ReadCfg() const { return base::ReadFile(CfgPath()).value_or("<none>"); }

  // Every file below the state directory, by path, with its content.
  std::map<std::string, std::string> StateFiles() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // With the error_code overloads, a missing state directory gives an empty map instead of
    // throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(StateDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files[it->path().string()] = base::ReadFile(it->path()).value_or("");
    }
    return files;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are kept; for example, an owner-only file gives 0600.
    return st.st_mode & 07777;
  }

  // Declared first, so it exists before the constructor body reads its path, and it is destroyed
  // after the server.
  testing_support::TempDir tmp_;
  std::unique_ptr<admin::Server> server_;
  admin::Router router_;
};

// Joins the gtest fixture with AdminRoutes, so TEST_F bodies call Call, Body and the path helpers
// directly.
class AdminFixture : public ::testing::Test, public AdminRoutes {
 protected:
  AdminFixture() = default;
  explicit AdminFixture(admin::Server::Options options) : AdminRoutes(std::move(options)) {}
};

}  // namespace admin_test

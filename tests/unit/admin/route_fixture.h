// The admin routes over a real plugin manager with the "hosted" test plugin
// installed: a configuration file beside it, and calls that go through the
// route table as the server dispatches them.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/router.h"
#include "admin/server.h"
#include "support/temp_dir.h"
#include "unit/pluginhost/host_fixture.h"

namespace admin_test {

struct Answer {
  int status = 0;
  nlohmann::json body;
};

class RouteFixture {
 public:
  // With `with_host` false the server has no plugin host, as in setup.
  explicit RouteFixture(bool with_host = true,
                        std::shared_ptr<const catalog::Client> catalog = nullptr);

  pluginhost_test::HostFixture& host() { return host_; }
  const std::string& cfg_path() const { return cfg_path_; }
  std::string Fingerprint() const;
  std::string ConfigText() const;
  void WriteConfig(const std::string& extra);

  // Calls the route of `target` with `body` (POST) or without (GET).
  Answer Post(const std::string& target, const nlohmann::json& body) const;
  Answer PostText(const std::string& target, const std::string& body) const;
  Answer Get(const std::string& target) const;

 private:
  pluginhost_test::HostFixture host_;
  testing_support::TempDir dir_;
  std::string cfg_path_;
  std::unique_ptr<admin::Server> server_;
  admin::Router router_;
};

}  // namespace admin_test

// The manager's catalogue supplier: reports name a newer published version.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace pluginhost_test {
namespace {

catalog::Version V(std::string version, std::string status = "") {
  return {.version = std::move(version), .host_api = 2, .status = std::move(status)};
}

TEST(ManagerCatalogue, ReportsNameANewerVersionOnlyWhenTheCatalogueHasOne) {
  HostFixture host;
  config::Config cfg;
  // Not installed at 0.9.0: a failed report, which carries `latest` too.
  config::PluginInstance old_one = HostFixture::Entry(kFirstId, "a-old");
  old_one.version = "0.9.0";
  cfg.plugins = {old_one, HostFixture::Entry(kSecondId, "b-current")};
  host.manager().Sync(cfg);
  auto latest = [&] {
    std::vector<std::string> out;
    for (const pluginhost::InstanceReport& r : host.manager().Reports()) out.push_back(r.latest);
    return out;
  };
  EXPECT_EQ(latest(), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(host.manager().Catalogue());

  catalog::Index index;
  index.plugins = {catalog::Entry{.name = "hosted",
                                  .versions = {V("0.9.0"), V("1.0.0"), V("2.0.0", "withdrawn")}}};
  int reads = 0;
  host.manager().WithCatalogue([&]() -> std::optional<catalog::Index> {
    ++reads;
    return index;
  });
  EXPECT_EQ(latest(), (std::vector<std::string>{"1.0.0", ""}));
  index.plugins[0].versions.push_back(V("1.10.0"));
  EXPECT_EQ(latest(), (std::vector<std::string>{"1.10.0", "1.10.0"}));
  EXPECT_EQ(reads, 2);  // read afresh for every report
  // An unreadable catalogue takes nothing away but the notice.
  host.manager().WithCatalogue([] { return std::optional<catalog::Index>(); });
  EXPECT_EQ(latest(), (std::vector<std::string>{"", ""}));
  host.manager().StopAll();
}

}  // namespace
}  // namespace pluginhost_test

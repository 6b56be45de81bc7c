// Version comparison and the choices built on it.
#include "catalog/version.h"

#include <gtest/gtest.h>

#include "catalog/index.h"

namespace catalog {
namespace {

TEST(CatalogVersions, Newer) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.10", "1.9", true},      {"1.9", "1.10", false},     {"v2", "1.99", true},
      {"1.2", "1.2.0", false},    {"1.2.0", "1.2", false},    {"1.2.1", "1.2", true},
      {"1.2.3-rc1", "1.2", false}, {"1.2.4", "1.2.3-rc1", true}, {"1.2.3-rc1", "1.2.2", false},
      {"", "1.0", false},         {"1.0", "", false},         {"  ", "1.0", false},
      {"1.0", "beta", false},     {"beta", "1.0", false},     {" v1.1 ", "1.0", true},
      {"1..2", "1.0.1", true},    {"10.0", "9.0", true},      {"v0.8.0", "v0.7.4", true},
      {"v0.7.4", "v0.7.4", false}, {"1.0.0", "1.0.0-rc1", false}, {"vv1", "0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

// Defaults to host API 2 and no status, the same host API that Choices passes to LatestCompatible,
// so a bare V counts as compatible.
Version V(std::string version, std::int64_t host_api = 2, std::string status = "") {
  return {.version = std::move(version), .host_api = host_api, .status = std::move(status)};
}

// Places "x" first and adds a decoy plugin "other" at 99.0. A lookup that ignored the name would
// return 99.0 and fail every case.
Index Of(std::vector<Version> versions, std::string connector = "") {
  Index index;
  index.plugins = {Entry{.name = "x", .versions = std::move(versions)},
                   Entry{.name = "other", .versions = {V("99.0")}}};
  index.connector = std::move(connector);
  return index;
}

// Which version each choice makes; "" for none.
TEST(CatalogVersions, Choices) {
  struct Case {
    std::string what;
    std::vector<Version> versions;
    std::string latest, compatible;
  };
  // Latest skips withdrawn versions but counts other statuses such as "deprecated", and it ignores
  // the host API. LatestCompatible(2) also drops versions needing host API 3. When two versions
  // compare equal, the earlier entry is kept. A non-numeric version loses to any numeric one but
  // is chosen when it stands alone.
  const std::vector<Case> cases = {
      {"1.10 over 1.9", {V("1.9"), V("1.10")}, "1.10", "1.10"},
      {"10.0 over 9.0", {V("9.0"), V("10.0")}, "10.0", "10.0"},
      {"withdrawn skipped", {V("1.9"), V("2.0", 2, "withdrawn")}, "1.9", "1.9"},
      {"all withdrawn", {V("1.0", 2, "withdrawn")}, "", ""},
      {"host API 3 never compatible", {V("1.0"), V("2.0", 3)}, "2.0", "1.0"},
      {"only host API 3", {V("2.0", 3)}, "2.0", ""},
      {"release over its candidate", {V("1.0.0-rc1"), V("1.0.0")}, "1.0.0", "1.0.0"},
      {"release kept before its candidate", {V("1.0.0"), V("1.0.0-rc1")}, "1.0.0", "1.0.0"},
      {"ties keep the earlier", {V("1.2"), V("1.2.0")}, "1.2", "1.2"},
      {"a number over beta", {V("beta"), V("0.1")}, "0.1", "0.1"},
      {"beta alone", {V("beta")}, "beta", "beta"},
      {"other statuses count", {V("1.0"), V("1.1", 2, "deprecated")}, "1.1", "1.1"},
      {"none", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Index index = Of(c.versions);
    EXPECT_EQ(index.Latest("x"), c.latest);
    // plugins[0] is "x" because Of puts it first. A null pointer means no compatible version and
    // is compared as "".
    const Version* compatible = index.plugins[0].LatestCompatible(2);
    EXPECT_EQ(compatible ? compatible->version : "", c.compatible);
  }
}

// Update returns only a version strictly newer than the installed one: 1.10.0 ties with 1.10, and
// withdrawn 2.0 is skipped. An unknown plugin or an empty installed version gives "". CoreUpdate
// compares against the connector passed to Of, and an Index with no connector offers nothing.
TEST(CatalogVersions, UpdatesAreOnlyNewerVersions) {
  const Index index = Of({V("1.0"), V("1.10"), V("2.0", 2, "withdrawn")}, "v0.8.0");
  EXPECT_EQ(index.Update("x", "1.9"), "1.10");
  EXPECT_EQ(index.Update("x", "1.10"), "");
  EXPECT_EQ(index.Update("x", "1.10.0"), "");
  EXPECT_EQ(index.Update("x", "2.0"), "");
  EXPECT_EQ(index.Update("missing", "1.0"), "");
  EXPECT_EQ(index.Update("x", ""), "");
  EXPECT_EQ(index.CoreUpdate("v0.7.4"), "v0.8.0");
  EXPECT_EQ(index.CoreUpdate("v0.8.0"), "");
  EXPECT_EQ(index.CoreUpdate("v0.9.0"), "");
  EXPECT_EQ(Of({}).CoreUpdate("v0.7.4"), "");
}

// Find matches the name and the version text exactly, with no normalising of "v", padding or
// trailing zeros. It returns pointers into plugins. It still finds withdrawn versions, and it
// moves on to a later entry with the same name when the first lacks the version.
TEST(CatalogVersions, FindIsExact) {
  Index index = Of({V("1.0.0"), V("1.1.0", 2, "withdrawn")});
  index.plugins.push_back(Entry{.name = "x", .versions = {V("3.0.0")}});
  const auto found = index.Find("x", "1.1.0");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry, &index.plugins[0]);
  EXPECT_EQ(found->version, &index.plugins[0].versions[1]);
  EXPECT_EQ(index.Find("x", "3.0.0")->entry, &index.plugins[2]);
  for (const std::string miss : {"v1.0.0", "1.0", "1.0.0 ", "", "1.0.0-rc1"}) {
    EXPECT_FALSE(index.Find("x", miss)) << miss;
  }
  EXPECT_FALSE(index.Find("X", "1.0.0"));
}

}  // namespace
}  // namespace catalog

/*
 * These tests cover PluginInstance::Fingerprint, which flattens an instance into "|"-separated
 * text. The worked example shows the order: id, plugin, version, slug, an empty field, the enabled
 * flag, the settings as "key=value;", and each credential as colon-separated fields ending in ";".
 * The cases fix which fields count and how setting values are written, so equal configurations
 * always give equal text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "test_util.h"

namespace config {
namespace {

PluginInstance Example() {
  // JiraInstance is assumed to set the id, plugin, version and slug that appear in the worked
  // example; the test adds one setting and one credential.
  PluginInstance in = config_test::JiraInstance();
  in.config["site"] = "acme";
  in.credentials.push_back(
      {.name = "api", .kind = "basic", .username = "bot", .token_file = "/s/t"});
  return in;
}

TEST(InstanceFingerprintTest, WorkedExample) {
  EXPECT_EQ(Example().Fingerprint(),
            "01ARZ3NDEKTSV4RR|jira|1.2.0|jira||true|site=acme;|api:basic:bot::/s/t;");
}

TEST(InstanceFingerprintTest, SettingValuesInPlainForm) {
  PluginInstance in;
  in.enabled = false;
  in.config["b"] = 1e6;
  in.config["a"] = 42;
  in.config["c"] = true;
  in.config["d"] = nullptr;
  in.config["e"] = Value::parse(R"({"z": [1, "x<y"], "a": {}})");
  in.config["f"] = 0.5;
  EXPECT_EQ(in.Fingerprint(),
            "|||||false|a=42;b=1e+06;c=true;d=<nil>;e={\"a\":{},\"z\":[1,\"x\\u003cy\"]};f=0.5;|");
}

// Each case starts from a fresh Example and changes one thing. A false value marks a field left
// out of the fingerprint, such as the alias, the webhook fields, the header, the password sources
// and any resolved token or password. The token sources themselves do count.
TEST(InstanceFingerprintTest, WhatChangesIt) {
  struct Case {
    std::string name;
    std::function<void(PluginInstance&)> change;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"alias", [](PluginInstance& in) { in.alias = "Other"; }, false},
      {"webhook", [](PluginInstance& in) { in.webhook = true; }, false},
      {"webhook secret", [](PluginInstance& in) { in.webhook_secret = "s"; }, false},
      {"credential header", [](PluginInstance& in) { in.credentials[0].header = "X-A"; }, false},
      {"password env", [](PluginInstance& in) { in.credentials[0].password_env = "P"; }, false},
      {"password file", [](PluginInstance& in) { in.credentials[0].password_file = "/p"; }, false},
      {"resolved token", [](PluginInstance& in) { in.credentials[0].token = "t"; }, false},
      {"resolved password", [](PluginInstance& in) { in.credentials[0].password = "p"; }, false},
      {"explicitly enabled", [](PluginInstance& in) { in.enabled = true; }, false},
      {"id", [](PluginInstance& in) { in.id = "01ARZ3NDEKTSV4RS"; }, true},
      {"plugin", [](PluginInstance& in) { in.plugin = "jira2"; }, true},
      {"version", [](PluginInstance& in) { in.version = "1.2.1"; }, true},
      {"slug", [](PluginInstance& in) { in.slug = "jira2"; }, true},
      {"project", [](PluginInstance& in) { in.dev_project = "web"; }, true},
      {"disabled", [](PluginInstance& in) { in.enabled = false; }, true},
      {"setting value", [](PluginInstance& in) { in.config["site"] = "acme2"; }, true},
      {"setting type", [](PluginInstance& in) { in.config["site"] = Value::array({"acme"}); },
       true},
      {"new setting", [](PluginInstance& in) { in.config["x"] = 1; }, true},
      {"nested setting",
       [](PluginInstance& in) { in.config["site"] = Value::parse(R"({"a": [1, 2]})"); }, true},
      {"credential name", [](PluginInstance& in) { in.credentials[0].name = "api2"; }, true},
      {"credential kind", [](PluginInstance& in) { in.credentials[0].kind = "header"; }, true},
      {"username", [](PluginInstance& in) { in.credentials[0].username = "bot2"; }, true},
      {"token env", [](PluginInstance& in) { in.credentials[0].token_env = "T"; }, true},
      {"token file", [](PluginInstance& in) { in.credentials[0].token_file = "/s/u"; }, true},
      {"another credential", [](PluginInstance& in) { in.credentials.push_back({.name = "b"}); },
       true},
  };
  const std::string before = Example().Fingerprint();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PluginInstance in = Example();
    tc.change(in);
    EXPECT_EQ(in.Fingerprint() != before, tc.changes);
  }
}

// Key order inside a parsed object setting must not change the result.
TEST(InstanceFingerprintTest, NestedValuesAreDeterministic) {
  PluginInstance a, b;
  a.config["m"] = Value::parse(R"({"x": 1, "y": [true, null]})");
  b.config["m"] = Value::parse(R"({"y": [true, null], "x": 1})");
  EXPECT_EQ(a.Fingerprint(), b.Fingerprint());
}

}  // namespace
}  // namespace config

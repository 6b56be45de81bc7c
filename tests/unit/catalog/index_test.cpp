// The catalogue document: reading, writing and what it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "catalog/index.h"

namespace catalog {
namespace {

// Uses every known field, plus keys the reader doesn't know at the top level and inside a version.
// The second version gives only its number.
constexpr const char* kFull = R"({
  "generated_at": "2026-03-01T10:00:00.5+01:00",
  "connector": "v0.8.0",
  "future_key": {"anything": [1, 2]},
  "plugins": [{
    "name": "tracker", "summary": "Issue tracker", "category": "work", "publisher": "Acme",
    "docs_url": "https://docs.example", "source_url": "https://src.example",
    "versions": [{
      "version": "1.2.0", "host_api": 2, "released": "2026-02-01", "size": 12345,
      "bundle": "bundles/tracker-1.2.0.tar.gz", "signature": "bundles/tracker-1.2.0.tar.gz.sig",
      "changelog": "faster", "platforms": ["linux"], "status": "withdrawn", "reason": "bug",
      "webhook": "wake", "credentials": ["api"], "egress_from": ["base_url"], "web": true,
      "tools": [{"name": "find", "read_only": true, "vision": true, "summary": "Finds"}],
      "unknown": null
    }, {"version": "1.3.0"}]
  }]
})";

TEST(CatalogIndex, ReadsEveryFieldAndIgnoresUnknownKeys) {
  const Index index = DecodeIndex(kFull).value();
  ASSERT_TRUE(index.generated_at);
  // The +01:00 offset is turned into UTC, so 10:00:00.5+01:00 becomes 09:00:00.5Z with the
  // fraction kept.
  EXPECT_EQ(base::FormatRFC3339(*index.generated_at), "2026-03-01T09:00:00.5Z");
  EXPECT_EQ(index.connector, "v0.8.0");
  ASSERT_EQ(index.plugins.size(), 1u);
  const Entry& e = index.plugins[0];
  EXPECT_EQ(e.docs_url, "https://docs.example");
  ASSERT_EQ(e.versions.size(), 2u);
  const Version& v = e.versions[0];
  EXPECT_EQ(v.size, 12345);
  EXPECT_EQ(v.signature, "bundles/tracker-1.2.0.tar.gz.sig");
  EXPECT_EQ(v.status, "withdrawn");
  // The JSON key credentials is read into the field creds.
  EXPECT_EQ(v.creds, std::vector<std::string>{"api"});
  EXPECT_TRUE(v.web);
  ASSERT_EQ(v.tools.size(), 1u);
  EXPECT_TRUE(v.tools[0].vision);
  EXPECT_EQ(e.versions[1].host_api, 0);  // missing keys stay empty
  EXPECT_TRUE(e.versions[1].tools.empty());
}

TEST(CatalogIndex, WritesWhatItReadsLeavingOutEmptyOptionalKeys) {
  const Index index = DecodeIndex(kFull).value();
  const nlohmann::json doc = ToJSON(index);
  EXPECT_EQ(doc["generated_at"], "2026-03-01T09:00:00.5Z");
  // Unknown keys are dropped, so writing emits only known fields.
  EXPECT_FALSE(doc.contains("future_key"));
  const nlohmann::json& bare = doc["plugins"][0]["versions"][1];
  // A version given only its number omits these optional keys when written.
  for (const char* key : {"changelog", "platforms", "status", "reason", "webhook", "tools",
                          "credentials", "egress_from", "web"}) {
    EXPECT_FALSE(bare.contains(key)) << key;
  }
  // The core keys are always written, even when empty or zero.
  for (const char* key : {"version", "host_api", "released", "size", "bundle", "signature"}) {
    EXPECT_TRUE(bare.contains(key)) << key;
  }
  EXPECT_FALSE(doc["plugins"][0]["versions"][0]["tools"][0].contains("foo"));
  // Read back, written again: the same document.
  EXPECT_EQ(ToJSON(DecodeIndex(base::DumpJSON(doc)).value()), doc);
  // No generated_at stands for the zero time.
  EXPECT_FALSE(DecodeIndex("{}").value().generated_at);
  // Writing turns a missing time into the zero time text. Reading that text, or null, gives back
  // no time, so the round trip holds.
  EXPECT_EQ(ToJSON(DecodeIndex("{}").value())["generated_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(DecodeIndex(R"({"generated_at": null})").value().generated_at);
  EXPECT_FALSE(DecodeIndex(base::DumpJSON(ToJSON(Index{}))).value().generated_at);
}

TEST(CatalogIndex, RefusesWhatIsNotACatalogue) {
  struct Case {
    std::string text, error;
  };
  // Times must be RFC 3339 with a T separator; an empty string fails, as do times one second past
  // the zero time and at the far end of the range. Integers must be whole and must fit:
  // 18446744073709551615 is beyond a signed 64-bit integer and is refused.
  const std::vector<Case> cases = {
      {R"([])", "the catalogue must be an object"},
      {R"({"generated_at": "yesterday"})", "generated_at: "},
      {R"({"generated_at": "2026-03-01 10:00:00Z"})", "generated_at: "},
      {R"({"generated_at": 5})", "generated_at must be a string"},
      {R"({"generated_at": ""})", "generated_at: "},
      {R"({"generated_at": "0001-01-01T00:00:01Z"})", "generated_at: "},
      {R"({"generated_at": "9999-12-31T23:59:59Z"})", "generated_at: "},
      {R"({"plugins": {}})", "plugins must be a list"},
      {R"({"plugins": ["x"]})", "plugins[0] must be an object"},
      {R"({"plugins": [{"name": 1}]})", "plugins[0].name must be a string"},
      {R"({"plugins": [{"versions": [{"size": "12"}]}]})", "plugins[0].versions[0].size must be an integer"},
      {R"({"plugins": [{"versions": [{"host_api": 2.5}]}]})", "plugins[0].versions[0].host_api must be an integer"},
      {R"({"plugins": [{"versions": [{"size": 18446744073709551615}]}]})", "plugins[0].versions[0].size must be an integer"},
      {R"({"plugins": [{"versions": [{"web": "yes"}]}]})", "plugins[0].versions[0].web must be true or false"},
      {R"({"plugins": [{"versions": [{"credentials": [1]}]}]})", "plugins[0].versions[0].credentials[0] must be a string"},
      {R"({"plugins": [{"versions": [{"tools": [{"read_only": 1}]}]}]})", "plugins[0].versions[0].tools[0].read_only must be true or false"},
      {R"({"connector": ["v1"]})", "connector must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto index = DecodeIndex(c.text);
    ASSERT_FALSE(index);
    // Only the prefix is compared, since the details after generated_at: come from the time
    // parser.
    EXPECT_TRUE(index.error().message().starts_with(c.error)) << index.error().message();
  }
  // Empty input, plain text, cut-off JSON and two documents in a row all fail to decode.
  for (const std::string text : {"", "not json", "{\"plugins\": [", "{} {}"}) {
    EXPECT_FALSE(DecodeIndex(text)) << text;
  }
}

}  // namespace
}  // namespace catalog

#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace base {
namespace {

TEST(JsonTest, DumpSortsKeysAndEscapesMarkup) {
  nlohmann::json j = {{"z", 1}, {"a", "<b>&</b>"}, {"m", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(DumpJSON(j),
            R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e","m":{"b":null,"y":true},"z":1})");
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  nlohmann::json j = std::string("ok\xff");
  EXPECT_EQ(DumpJSON(j), "\"ok\xef\xbf\xbd\"");
}

TEST(JsonTest, DumpKeepsValidUnicodeAndEscapesControls) {
  nlohmann::json j = std::string("Тест\n\x01");
  EXPECT_EQ(DumpJSON(j), "\"Тест\\n\\u0001\"");
}

TEST(JsonTest, ParseRoundTripAndErrors) {
  auto parsed = ParseJSON(R"({"a":[1,2.5,"x"]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"][1].get<double>(), 2.5);
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    SCOPED_TRACE(bad);
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
}

}  // namespace
}  // namespace base

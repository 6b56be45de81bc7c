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

TEST(JsonTest, IndentedDumpEscapesMarkupAndReplacesInvalidUtf8) {
  nlohmann::json j = {{"z", {1}}, {"a", "<&>\xff"}, {"e", nlohmann::json::object()}};
  EXPECT_EQ(DumpJSONIndented(j),
            "{\n  \"a\": \"\\u003c\\u0026\\u003e\xef\xbf\xbd\",\n  \"e\": {},\n  \"z\": [\n    1\n  ]\n}");
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  nlohmann::json j = std::string("ok\xff");
  EXPECT_EQ(DumpJSON(j), "\"ok\xef\xbf\xbd\"");
}

// Plain strings are copied in one piece, everything else is written by the
// library: the text must be the library's own, with <, > and & escaped.
TEST(JsonTest, DumpIsTheLibraryTextWithMarkupEscaped) {
  auto reference = [](const nlohmann::json& j) {
    std::string out;
    for (char c : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else
        out += c;
    }
    return out;
  };
  const std::vector<nlohmann::json> cases = {
      nlohmann::json::object(),
      nlohmann::json::array(),
      {{"data", std::string(100000, 'Q') + "+/="}, {"seq", 3}, {"last", false}},
      {{"quote\"key", "back\\slash"}, {"tab\tkey", "nul\0x"}, {"é", "ü<&>"}},
      {{"n", -1.5}, {"u", 18446744073709551615ull}, {"i", -9007199254740993ll}, {"d", 1e300}},
      {{"nested", {{"a", {1, "two", nullptr, {{"b", "c\x01"}}}}}}, {"empty", ""}},
      nlohmann::json::parse(R"([[], {}, [[[]]], "\u007f", "\ud83d\ude00"])"),
      "bad \xff utf-8",
  };
  for (const auto& j : cases) EXPECT_EQ(DumpJSON(j), reference(j)) << reference(j).substr(0, 80);
}

// Escaped strings make the text outgrow the room reserved for it, at every
// point of the writing for some pair of lengths.
TEST(JsonTest, DumpIsRightWhereTheTextOutgrowsItsRoom) {
  for (std::size_t escaped = 0; escaped < 48; ++escaped) {
    for (std::size_t plain = 0; plain < 48; ++plain) {
      const nlohmann::json j = {{"a", std::string(escaped, '\x01')}, {"b", std::string(plain, 'x')}, {"c", {1}}};
      nlohmann::json edited = j;
      edited["b"] = "y";
      ASSERT_EQ(DumpJSON(j), j.dump()) << escaped << " " << plain;
      std::string appended(plain, '-');
      AppendJSON(appended, j);
      ASSERT_EQ(appended, std::string(plain, '-') + j.dump()) << escaped << " " << plain;
      ASSERT_EQ(DumpJSONWith(j, "b", "y"), edited.dump()) << escaped << " " << plain;
    }
  }
}

TEST(JsonTest, DumpWithAKeySetIsTheDumpOfTheEditedCopy) {
  const std::vector<nlohmann::json> objects = {
      nlohmann::json::object(),
      {{"op", "x"}},
      {{"a", 1}, {"reply", "old"}, {"z", {{"reply", 2}}}},
      {{"r", 2}, {"repl", nullptr}, {"replz", "<&>"}, {"\xc3\xa9", "é"}},
      {{"reply\"", 1}, {"", 0}},
  };
  for (const auto& object : objects) {
    for (const std::string key : {"reply", "", "a", "zz", "q\"<", "\xc3\xa9"}) {
      nlohmann::json edited = object;
      edited[key] = "val\x01ue<";
      EXPECT_EQ(DumpJSONWith(object, key, "val\x01ue<"), DumpJSON(edited)) << object.dump() << " " << key;
    }
  }
  // Anything but an object counts as an empty one.
  for (const auto& other : {nlohmann::json(), nlohmann::json::array({1}), nlohmann::json("s")}) {
    EXPECT_EQ(DumpJSONWith(other, "k", "v"), R"({"k":"v"})") << other.dump();
  }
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

// nlohmann's parser stops at a NUL byte; ParseJSON never reads a text that
// holds one as the document before it, on either of its paths.
TEST(JsonTest, ParseRefusesANulByteAnywhere) {
  using namespace std::string_literals;
  const std::string big = "123456789012345678901234567890";
  for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "\"a\0b\""s, "[1,\0 2]"s,
                                  "{\"n\":"s + big + "}\0junk"s, "\0"s}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto r = ParseJSON(text);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
  auto r = ParseJSON("{\"n\":"s + big + "}\0junk"s);
  EXPECT_EQ(r.error().message(), "JSON text holds a NUL byte at offset " + std::to_string(6 + big.size()));
}

// ParseJSON runs on simdjson but must read every document as nlohmann's own
// parser does: same value, same number types, same error text.
TEST(JsonTest, ParseAgreesWithNlohmann) {
  const std::string deep_ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  const struct {
    const char* name;
    std::string text;
    // simdjson does not tell -0 from 0: both read as unsigned 0, where
    // nlohmann makes -0 a signed 0. Equal values, equal text.
    bool same_number_type = true;
  } cases[] = {
      {"object", R"({"b":[1,-2,3.5,"x",true,false,null],"a":{}})"},
      {"int64 max", "9223372036854775807"},
      {"past int64", "9223372036854775808"},
      {"uint64 max", "18446744073709551615"},
      {"past 64 bits", "18446744073709551616"},
      {"past 64 bits negative", "-9223372036854775809"},
      {"huge integer in object", R"({"id":123456789012345678901234567890})"},
      {"negative zero", "-0", false},
      {"float forms", "[1.0,1e0,1E+2,-0.0,5e-324,1.7976931348623157e308]"},
      {"float overflow", "1e400"},
      {"duplicate keys", R"({"a":1,"a":2,"b":{"c":1,"c":[3]}})"},
      {"escapes", R"(["\u00e9\ud83d\ude00\n\u0000","\/"])"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"invalid UTF-8 in string", "\"ok\xff\""},
      {"overlong UTF-8", "\"\xc0\xaf\""},
      {"UTF-8 text", "\"\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82\""},
      {"control character in string", "\"a\x01b\""},
      {"deep nesting at the limit", deep_ok},
      {"trailing garbage", "{} x"},
      {"trailing second value", "[1] [2]"},
      {"surrounding white space", " \t\r\n{\"a\":1} \n"},
      {"empty input", ""},
      {"only white space", "   "},
      {"error position", "{\n  \"a\": tru\n}"},
      {"missing value", R"({"a":})"},
      {"trailing comma", "[1,]"},
      {"bare word", "nul"},
      {"leading zero", "01"},
      {"single quotes", "{'a':1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJSON(c.text);
    try {
      const nlohmann::json want = nlohmann::json::parse(c.text);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
      EXPECT_EQ(got->dump(), want.dump());
      if (c.same_number_type) {
        EXPECT_EQ(got->type(), want.type());
      }
    } catch (const nlohmann::json::exception& e) {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().message(), e.what());
    }
  }
}

// The one deliberate difference: nesting past the limit is refused, so no
// recursive walk over outside input can run out of stack. A scalar inside the
// innermost array counts as a level. A number simdjson cannot hold sends the
// text down the second path; the limit holds there too.
TEST(JsonTest, ParseRefusesNestingPastTheLimitOnEveryPath) {
  auto nested = [](std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string big = "123456789012345678901234567890";
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"arrays", nested(kMaxJSONDepth + 1, "")},
      {"objects", R"({"a":)" + nested(kMaxJSONDepth, "") + "}"},
      {"big integer beside", "[" + big + "," + nested(kMaxJSONDepth, "") + "]"},
      {"big integer inside", nested(kMaxJSONDepth, big)},
      {"small integer inside", nested(kMaxJSONDepth, "1")},
      {"big integer, very deep", R"({"inputSchema":[)" + big + "," + nested(200000, "") + "]}"},
      {"deep and not JSON", nested(kMaxJSONDepth + 1, "x")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = ParseJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "JSON nesting deeper than 1024 levels");
  }
  // Brackets inside strings do not nest, and a document at the limit with a
  // big integer reads as nlohmann reads it; walking it is safe.
  const std::string quoted = "[\"" + std::string(5000, '[') + "\\\"{\"]";
  ASSERT_TRUE(ParseJSON(quoted)) << ParseJSON(quoted).error().message();
  const std::string at_limit = nested(kMaxJSONDepth - 1, big);
  auto r = ParseJSON(at_limit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, nlohmann::json::parse(at_limit));
  const nlohmann::json copy = *r;
  EXPECT_EQ(DumpJSON(copy), nlohmann::json::parse(at_limit).dump());
}

TEST(JsonTest, ParseLargeDocument) {
  const std::string big(3 << 20, 'x');
  auto r = ParseJSON(R"({"s":")" + big + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["s"].get<std::string>().size(), big.size());
  // The parser gave its large buffers back and still works.
  auto small = ParseJSON("[1]");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, nlohmann::json::array({1}));
}

}  // namespace
}  // namespace base

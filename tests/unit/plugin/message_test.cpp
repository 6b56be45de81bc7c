/*
 * Tests the newline-framed JSON message codec for plugins. DecodeLine turns one line into a
 * message, and the tests check its id, method and error. CallIdOf reduces a decoded id to the
 * integer that a reply is matched by. The Encode functions build a single frame ending in a
 * newline, and IsJSONNumber judges how numbers are spelled.
 */
#include "plugin/message.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

// A string id is accepted only when it spells a JSON number, and it is then held as that number,
// so "-1.5e3" dumps as -1500.0. A bad id, a non-string method or a malformed error rejects the
// whole line. A trailing \r is tolerated, and a null error counts as absent.
TEST(MessageTest, DecodeLine) {
  const struct {
    const char* line;
    bool decodes;
    const char* id = "";  // dump of the id, empty when absent
    const char* method = "";
    const char* error = "";  // "code message" when present
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"vorn/log","params":{}})", true, "3", "vorn/log"},
      {"{\"id\":3,\"method\":\"m\"}\r", true, "3", "m"},
      {R"({"id":"7","method":"m"})", true, "7", "m"},
      {R"({"id":"-1.5e3","method":"m"})", true, "-1500.0", "m"},
      {R"({"id":null,"method":"note"})", true, "", "note"},
      {R"({"method":"note"})", true, "", "note"},
      {R"({"id":"abc","method":"m"})", false},
      {R"({"id":" 7","method":"m"})", false},
      {R"({"id":"07","method":"m"})", false},
      {R"({"id":true,"method":"m"})", false},
      {R"({"id":[1],"result":1})", false},
      {R"({"id":1,"method":5})", false},
      {R"({"id":1,"result":{"a":1}})", true, "1"},
      {R"({"id":1,"error":{"code":-5,"message":"no","data":1}})", true, "1", "", "-5 no"},
      {R"({"id":1,"error":null,"result":2})", true, "1"},
      {R"({"id":1,"error":"no"})", false},
      {R"({"id":1,"error":{"code":1.5,"message":"no"}})", false},
      {R"({"id":1,"error":{"code":1,"message":3}})", false},
      {R"({"id":1,"error":{}})", true, "1", "", "0 "},
      {"", false},
      {"\r", false},
      {"hello", false},
      {R"([{"id":1,"result":1}])", false},
      {R"( {"id":1,"result":1})", false},
      {R"({"id":1,"result":)", false},
      {R"({"id":1e400,"result":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto msg = DecodeLine(c.line);
    // A mismatch ends the whole test, because the checks below only make sense for a decoded
    // message.
    ASSERT_EQ(msg.has_value(), c.decodes);
    if (!msg) continue;
    // An absent id and a null id both compare as the empty string.
    EXPECT_EQ(msg->id ? msg->id->dump() : "", c.id);
    EXPECT_EQ(msg->method, c.method);
    // The code and message are joined by a space, so an empty error object gives "0 " with code 0
    // and an empty message.
    EXPECT_EQ(msg->error ? std::to_string(msg->error->code) + " " + msg->error->message : "",
              c.error);
  }
}

// A reply matches a call by the integer value of its id, however spelled.
TEST(MessageTest, CallIdOf) {
  const struct {
    const char* id;
    std::optional<int64_t> call;
  } cases[] = {
      {"1", 1},
      {"1.0", 1},
      {"1e0", 1},
      {"10E-1", 1},
      {"-0", 0},
      {"-0.0", 0},
      {"0.5", std::nullopt},
      {"9007199254740991", 9007199254740991},
      {"9007199254740993", 9007199254740993},  // integers stay exact
      {"9007199254740991.0", 9007199254740991},
      {"9007199254740993.0", std::nullopt},  // reads as 2^53, which is also 2^53+1
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The id is wrapped in an object with no method or result, and such a line must still decode.
    auto msg = DecodeLine(std::string(R"({"id":)") + c.id + "}");
    ASSERT_TRUE(msg);
    // For example, "10E-1" gives 1, "0.5" gives no integer, and 2^63 overflows int64.
    EXPECT_EQ(CallIdOf(*msg->id), c.call);
  }
}

TEST(MessageTest, Encode) {
  const nlohmann::json params = nlohmann::json::object();
  EXPECT_EQ(EncodeRequest(1, "tools/list", &params),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"
            "\n");
  EXPECT_EQ(EncodeRequest(2, "a<b", nullptr),
            R"({"jsonrpc":"2.0","id":2,"method":"a\u003cb"})"
            "\n");
  EXPECT_EQ(EncodeResult(7, nullptr),
            R"({"jsonrpc":"2.0","id":7,"result":null})"
            "\n");
  EXPECT_EQ(EncodeError(-3, {-32601, "method not supported: x"}),
            R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":"method not supported: x"}})"
            "\n");
}

// Follows the JSON grammar: no plus sign, no leading zero, digits on both sides of '.' and after
// an exponent, and no surrounding spaces.
TEST(MessageTest, IsJSONNumber) {
  for (const char* good : {"0", "-0", "7", "-12", "1.5", "1e5", "1E+5", "2.5e-3"}) {
    EXPECT_TRUE(IsJSONNumber(good)) << good;
  }
  for (const char* bad : {"", "-", "+1", "01", "1.", ".5", "1e", "1e+", " 1", "1 ", "0x10", "NaN"}) {
    EXPECT_FALSE(IsJSONNumber(bad)) << bad;
  }
}

}  // namespace
}  // namespace plugin

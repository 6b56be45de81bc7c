/*
 * Checks the NATS protocol parser against one table of inputs, each paired with the event log it
 * should give and whether parsing should fail. Recorder turns every callback into one line of
 * text, so each case compares a single string. The same table is fed whole and then one byte per
 * Feed call, so how input is split must not change the events or the outcome. Events that come
 * before a fault must still be reported. A last test shows that SetMaxPayload bounds the size a
 * MSG line may declare.
 */
#include "nats/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nats {
namespace {

// Writes every event as one line, so a case compares one text.
struct Recorder : Parser::Events {
  // Grows across every Feed call on one parser, so it shows the order of events over split input
  // too.
  std::string log;
  void OnInfo(std::string_view json) override { log += "INFO " + std::string(json) + "\n"; }
  void OnMsg(std::uint64_t sid, Msg msg) override {
    // The reply sits in brackets so that a missing reply shows as "[]" and cannot be confused with
    // payload text.
    log += "MSG " + msg.subject + " " + std::to_string(sid) + " [" + msg.reply + "] " + msg.data + "\n";
  }
  void OnPing() override { log += "PING\n"; }
  void OnPong() override { log += "PONG\n"; }
  void OnOk() override { log += "OK\n"; }
  void OnErr(std::string_view reason) override { log += "ERR " + std::string(reason) + "\n"; }
};

// One table row: fails means Feed should return a false status at some point, and events holds
// what was logged before that.
struct Case {
  std::string name;
  std::string input;
  std::string events;
  bool fails = false;
};

const std::vector<Case>& Cases() {
  // The table is built once and shared by both feeding tests.
  static const std::vector<Case> cases = {
      {"info", "INFO {\"max_payload\":1048576}\r\n", "INFO {\"max_payload\":1048576}\n"},
      {"ping pong ok", "PING\r\nPONG\r\n+OK\r\n", "PING\nPONG\nOK\n"},
      {"lower case ops", "ping\r\nmsg a 1 2\r\nhi\r\n", "PING\nMSG a 1 [] hi\n"},
      {"msg with reply", "MSG foo.bar 9 _INBOX.x 5\r\nhello\r\n", "MSG foo.bar 9 [_INBOX.x] hello\n"},
      {"msg with tabs", "MSG\tfoo\t9\t3\r\nabc\r\n", "MSG foo 9 [] abc\n"},
      {"empty payload", "MSG foo 1 0\r\n\r\nPING\r\n", "MSG foo 1 [] \nPING\n"},
      {"payload holds CRLF", "MSG a 1 4\r\n\r\n\r\n\r\n", "MSG a 1 [] \r\n\r\n\n"},
      {"err quoted", "-ERR 'Authorization Violation'\r\n", "ERR Authorization Violation\n"},
      {"bare LF accepted", "PING\n", "PING\n"},
      {"unknown op", "HELLO\r\n", "", true},
      {"empty line", "\r\n", "", true},
      {"op glued to args", "PINGX\r\n", "", true},
      {"msg missing size", "MSG a 1\r\n", "", true},
      {"msg bad sid", "MSG a x 1\r\nz\r\n", "", true},
      {"msg negative size", "MSG a 1 -1\r\n", "", true},
      {"msg too many args", "MSG a 1 b c 1\r\nz\r\n", "", true},
      {"payload longer than said", "MSG a 1 1\r\nzz\r\n", "", true},
      {"payload over the limit", "MSG a 1 99999999999\r\n", "", true},
      {"line too long", std::string(Parser::kMaxControlLine + 10, 'A'), "", true},
      {"ops before the fault count", "PING\r\nBAD\r\n", "PING\n", true},
  };
  return cases;
}

TEST(ParserTest, WholeInput) {
  // Each case gets a fresh parser and recorder, so no state carries over from the case before.
  for (const auto& c : Cases()) {
    Parser parser;
    Recorder rec;
    auto status = parser.Feed(c.input, rec);
    // The status converts to false on failure, so its negation must match the expected fault.
    EXPECT_EQ(!status, c.fails) << c.name;
    EXPECT_EQ(rec.log, c.events) << c.name;
  }
}

TEST(ParserTest, ByteByByte) {
  for (const auto& c : Cases()) {
    Parser parser;
    Recorder rec;
    bool failed = false;
    for (char ch : c.input) {
      // The loop stops at the first refused byte, so the log holds only what was parsed before the
      // fault; a case that fails only at its end still fails here.
      if (!parser.Feed(std::string_view(&ch, 1), rec)) {
        failed = true;
        break;
      }
    }
    EXPECT_EQ(failed, c.fails) << c.name;
    EXPECT_EQ(rec.log, c.events) << c.name;
  }
}

TEST(ParserTest, ServerMaxPayloadApplies) {
  Parser parser;
  parser.SetMaxPayload(4);
  Recorder rec;
  // A declared size equal to the limit (4) is accepted and its payload delivered.
  EXPECT_TRUE(parser.Feed("MSG a 1 4\r\nabcd\r\n", rec));
  // One byte over the limit (5) is refused on the control line alone, before any payload arrives.
  EXPECT_FALSE(parser.Feed("MSG a 1 5\r\n", rec));
}

}  // namespace
}  // namespace nats

/*
 * Tests the WebSocket framing code. WsDecoder takes server bytes through Feed and reports data,
 * pings and close through a WsDecoder::Events. AppendWsFrame builds masked client frames, and
 * WsAcceptFor turns a handshake key into its accept value. Each decoder case runs whole and in
 * small pieces, so the state carried between Feed calls is checked along with the frame rules.
 */
#include "nats/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nats {
namespace {

struct Recorder : WsDecoder::Events {
  std::string data;
  std::vector<std::string> pings;
  bool closed = false;
  // Appends every data payload, so fragments and separate frames read as one string.
  base::Status OnData(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  void OnPing(std::string_view payload) override { pings.emplace_back(payload); }
  void OnClose() override { closed = true; }
};

// An unmasked server frame.
std::string ServerFrame(std::uint8_t first, std::string_view payload) {
  // The first byte is passed as given, flags and opcode together. The length follows with the mask
  // bit clear: in one byte below 126, after 126 as 16 bits big-endian, or after 127 as 64 bits.
  // For example, 300 gives 126, 0x01, 0x2C.
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  return f + std::string(payload);
}

TEST(WsFrameTest, DecodesServerFrames) {
  const std::string big(70000, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::string data;
    std::size_t pings;
    bool closed;
    bool fails;
  };
  // A first byte of 0x82 is a final binary frame, 0x02 an unfinished one, 0x80 a final
  // continuation, 0x89 a ping and 0x88 a close. The "data inside fragments" row expects "a" before
  // the failure, so data is passed on per fragment, not per whole message.
  const std::vector<Case> cases = {
      {"binary", ServerFrame(0x82, "PING\r\n"), "PING\r\n", 0, false, false},
      {"text", ServerFrame(0x81, "+OK\r\n"), "+OK\r\n", 0, false, false},
      {"16-bit length", ServerFrame(0x82, std::string(300, 'a')), std::string(300, 'a'), 0, false, false},
      {"64-bit length", ServerFrame(0x82, big), big, 0, false, false},
      {"fragments", ServerFrame(0x02, "ab") + ServerFrame(0x80, "cd"), "abcd", 0, false, false},
      {"ping between fragments", ServerFrame(0x02, "ab") + ServerFrame(0x89, "p") + ServerFrame(0x80, "c"),
       "abc", 1, false, false},
      {"empty frame", ServerFrame(0x82, ""), "", 0, false, false},
      {"close", ServerFrame(0x88, ""), "", 0, true, false},
      {"data after close", ServerFrame(0x88, "") + ServerFrame(0x82, "x"), "", 0, true, true},
      {"masked from server", std::string("\x82\x81\x01\x02\x03\x04z", 7), "", 0, false, true},
      {"reserved bit", ServerFrame(0xC2, "x"), "", 0, false, true},
      {"unknown opcode", ServerFrame(0x83, "x"), "", 0, false, true},
      {"continuation first", ServerFrame(0x80, "x"), "", 0, false, true},
      {"data inside fragments", ServerFrame(0x02, "a") + ServerFrame(0x82, "b"), "a", 0, false, true},
      {"fragmented ping", ServerFrame(0x09, "x"), "", 0, false, true},
      {"long ping", ServerFrame(0x89, std::string(126, 'p')), "", 0, false, true},
      {"length top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), "", 0, false, true},
  };
  for (const auto& c : cases) {
    // The steps are all input in one call, one byte at a time, and three bytes at a time.
    // Three-byte steps split the 300-byte case's four-byte header as 3 then 1.
    for (std::size_t step : {c.input.size() + 1, std::size_t{1}, std::size_t{3}}) {
      WsDecoder decoder;
      Recorder rec;
      bool failed = false;
      for (std::size_t i = 0; i < c.input.size() && !failed; i += step) {
        failed = !decoder.Feed(std::string_view(c.input).substr(i, step), rec);
      }
      EXPECT_EQ(failed, c.fails) << c.name << " step " << step;
      EXPECT_EQ(rec.data, c.data) << c.name << " step " << step;
      EXPECT_EQ(rec.pings.size(), c.pings) << c.name;
      EXPECT_EQ(rec.closed, c.closed) << c.name;
    }
  }
}

TEST(WsFrameTest, ClientFramesAreMaskedAndSized) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const std::string payload(size, 'q');
    std::string frame;
    AppendWsFrame(frame, WsOpcode::kBinary, payload, {1, 2, 3, 4});
    // Two header bytes and a four-byte mask key, plus 2 or 8 bytes of extended length, give 6, 8
    // or 14.
    const std::size_t header = size < 126 ? 6 : size <= 0xFFFF ? 8 : 14;
    ASSERT_EQ(frame.size(), header + size) << size;
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x82);
    EXPECT_TRUE(static_cast<std::uint8_t>(frame[1]) & 0x80) << "mask bit";
    for (std::size_t i = 0; i < size; ++i) {
      // With the key {1, 2, 3, 4}, mask byte i % 4 is i % 4 + 1, so byte 5 is unmasked with 2.
      ASSERT_EQ(frame[header + i] ^ static_cast<char>(i % 4 + 1), 'q') << i;
    }
  }
}

TEST(WsFrameTest, AcceptKeyOfTheStandardExample) {
  EXPECT_EQ(WsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace nats

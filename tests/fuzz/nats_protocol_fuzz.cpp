// The NATS protocol parser and the WebSocket frame decoder on bytes from a
// server. The first byte picks what is checked, the second how the input is
// cut into reads:
//   0: the parser; cutting the input into reads never changes the outcome.
//   1: the frame decoder feeding the parser; no crash, no hang.
//   2: round trip: the rest, sent as unmasked server frames (fragmented at
//      the cut size), decodes to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nats/parser.h"
#include "nats/ws_frame.h"

namespace {

struct Log : nats::Parser::Events {
  std::string text;
  void OnInfo(std::string_view json) override { text.append("I").append(json).push_back('\n'); }
  void OnMsg(std::uint64_t sid, nats::Msg msg) override {
    text += "M" + msg.subject + " " + std::to_string(sid) + " " + msg.reply + " " + msg.data + "\n";
  }
  void OnPing() override { text += "P\n"; }
  void OnPong() override { text += "O\n"; }
  void OnOk() override { text += "K\n"; }
  void OnErr(std::string_view reason) override { text.append("E").append(reason).push_back('\n'); }
};

// Feeds `input` in reads of `cut` bytes; returns whether it was all accepted.
bool ParseInReads(std::string_view input, std::size_t cut, Log& log) {
  nats::Parser parser(1 << 16);
  for (std::size_t i = 0; i < input.size(); i += cut) {
    if (!parser.Feed(input.substr(i, cut), log)) return false;
  }
  return true;
}

struct ToParser : nats::WsDecoder::Events {
  nats::Parser parser{1 << 16};
  Log log;
  std::string data;
  base::Status OnData(std::string_view bytes) override {
    data.append(bytes);
    return parser.Feed(bytes, log);
  }
  void OnPing(std::string_view) override {}
  void OnClose() override {}
};

struct Collect : nats::WsDecoder::Events {
  std::string data;
  base::Status OnData(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  void OnPing(std::string_view) override {}
  void OnClose() override {}
};

void AppendServerFrame(std::string& out, std::uint8_t first, std::string_view payload) {
  out.push_back(static_cast<char>(first));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  out.append(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const int mode = bytes[0] % 3;
  const std::size_t cut = 1 + bytes[1] % 97;
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  if (mode == 0) {
    Log whole, pieces;
    const bool ok_whole = ParseInReads(input, input.size() + 1, whole);
    const bool ok_pieces = ParseInReads(input, cut, pieces);
    if (ok_whole != ok_pieces || whole.text != pieces.text) std::abort();
  } else if (mode == 1) {
    nats::WsDecoder decoder;
    ToParser sink;
    for (std::size_t i = 0; i < input.size(); i += cut) {
      if (!decoder.Feed(input.substr(i, cut), sink)) break;
    }
  } else {
    std::string frames;
    const std::size_t fragment = cut * 7;
    for (std::size_t i = 0; i < input.size() || i == 0; i += fragment) {
      const bool first = i == 0;
      const bool last = i + fragment >= input.size();
      const std::uint8_t op = first ? 0x2 : 0x0;
      AppendServerFrame(frames, static_cast<std::uint8_t>((last ? 0x80 : 0) | op),
                        input.substr(std::min(i, input.size()), fragment));
      if (last) break;
    }
    nats::WsDecoder decoder;
    Collect sink;
    for (std::size_t i = 0; i < frames.size(); i += cut) {
      if (!decoder.Feed(std::string_view(frames).substr(i, cut), sink)) std::abort();
    }
    if (sink.data != input) std::abort();
  }
  return 0;
}

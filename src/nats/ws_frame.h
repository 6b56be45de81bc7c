// WebSocket framing (RFC 6455) for the client side, without I/O.
//
// The decoder reads the frames a server sends: data frames (text, binary and
// their continuations) are streamed to OnData piece by piece, without
// buffering; a ping's payload (at most 125 bytes) is handed over whole so the
// caller can answer it; a close frame ends the stream. Masked server frames,
// reserved bits (no extension is negotiated), unknown opcodes and malformed
// control frames are errors, after which the decoder must not be fed again.
// Not safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nats {

enum class WsOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

class WsDecoder {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual base::Status OnData(std::string_view bytes) = 0;
    virtual void OnPing(std::string_view payload) = 0;
    virtual void OnClose() = 0;
  };

  base::Status Feed(std::string_view bytes, Events& events);

 private:
  base::Status StartFrame(Events& events);
  base::Status EndControl(Events& events);

  std::array<std::uint8_t, 14> header_{};
  std::size_t header_len_ = 0;
  bool in_payload_ = false;
  bool closed_ = false;
  bool in_message_ = false;  // a fragmented data message is open
  WsOpcode opcode_ = WsOpcode::kBinary;
  std::uint64_t remaining_ = 0;
  std::string control_;  // payload of the current control frame
};

// Appends one final, masked client frame carrying `payload` to `out`.
void AppendWsFrame(std::string& out, WsOpcode opcode, std::string_view payload,
                   std::array<std::uint8_t, 4> mask);

// The Sec-WebSocket-Accept value a server must answer to `key`.
std::string WsAcceptFor(std::string_view key);

}  // namespace nats

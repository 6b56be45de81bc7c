/*
 * Implements client-side WebSocket framing. WsDecoder is a push parser: it gathers a frame header
 * across Feed calls in header_, checks it in StartFrame, then streams data payloads straight to
 * Events::OnData while control payloads collect in control_ until EndControl acts on them. Between
 * calls, header_len_ tracks a partial header and opcode_ and remaining_ a partial payload;
 * in_message_ spans fragmented messages, and closed_ turns any later byte into an error.
 * AppendWsFrame writes one masked frame, and WsAcceptFor computes the handshake's accept value.
 */
#include "nats/ws_frame.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/base64.h"

namespace nats {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kMaxControlPayload = 125;

bool IsControl(WsOpcode op) {
  // Opcodes from 0x8 upward are control frames.
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

// Header length implied by the first two bytes.
std::size_t HeaderLength(std::uint8_t second) {
  const std::uint8_t len7 = second & 0x7F;
  // Example: second byte 0xFE (masked, length code 126) gives 2 + 2 + 4 = 8; 0x05 gives 2.
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & kMasked) ? 4 : 0);
}

}  // namespace

base::Status WsDecoder::Feed(std::string_view bytes, Events& events) {
  while (!bytes.empty()) {
    if (closed_) return base::Failf("websocket data after close");
    if (!in_payload_) {
      // The two fixed bytes come first; only once they are in does the second byte tell the full
      // header length.
      const std::size_t want = header_len_ < 2 ? 2 : HeaderLength(header_[1]);
      const std::size_t take = std::min(want - header_len_, bytes.size());
      std::copy_n(bytes.begin(), take, header_.begin() + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      // Having just completed two bytes of a longer header, the loop goes round to take the
      // extended length and the mask key.
      if (header_len_ == 2 && HeaderLength(header_[1]) > 2) continue;
      if (header_len_ < want) continue;
      TRY(StartFrame(events));
      continue;
    }
    // remaining_ may exceed what size_t holds on 32-bit targets, so the minimum is taken in 64
    // bits before narrowing.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    const std::string_view piece = bytes.substr(0, take);
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (IsControl(opcode_)) {
      // StartFrame caps control payloads at 125 bytes, which bounds this buffer.
      control_.append(piece);
    } else if (!piece.empty()) {
      TRY(events.OnData(piece));
    }
    if (remaining_ == 0) {
      in_payload_ = false;
      header_len_ = 0;
      if (IsControl(opcode_)) TRY(EndControl(events));
    }
  }
  return {};
}

base::Status WsDecoder::StartFrame(Events& events) {
  const std::uint8_t first = header_[0];
  const std::uint8_t second = header_[1];
  if (first & kReserved) return base::Failf("websocket frame with reserved bits set");
  if (second & kMasked) return base::Failf("websocket frame from the server is masked");
  const auto op = static_cast<WsOpcode>(first & 0x0F);
  const bool fin = (first & kFin) != 0;
  std::uint64_t len = second & 0x7F;
  if (len == 126) {
    len = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
    // The 64-bit length form must leave its top bit clear.
    if (len >> 63) return base::Failf("websocket frame length out of range");
  }
  switch (op) {
    case WsOpcode::kText:
    case WsOpcode::kBinary:
      // A new text or binary frame while a fragmented message is open is an error; a non-final one
      // opens such a message.
      if (in_message_) return base::Failf("websocket data frame inside a fragmented message");
      in_message_ = !fin;
      break;
    case WsOpcode::kContinuation:
      if (!in_message_) return base::Failf("websocket continuation without a message");
      in_message_ = !fin;
      break;
    case WsOpcode::kClose:
    case WsOpcode::kPing:
    case WsOpcode::kPong:
      // Control frames may come between fragments, so they leave in_message_ alone.
      if (!fin || len > kMaxControlPayload) return base::Failf("malformed websocket control frame");
      control_.clear();
      break;
    default:
      return base::Failf("websocket frame with unknown opcode {}", static_cast<int>(op));
  }
  opcode_ = op;
  remaining_ = len;
  in_payload_ = true;
  // An empty payload ends the frame here, so an empty ping or close is acted on without waiting
  // for further bytes.
  if (remaining_ == 0) {
    in_payload_ = false;
    header_len_ = 0;
    if (IsControl(op)) TRY(EndControl(events));
  }
  return {};
}

base::Status WsDecoder::EndControl(Events& events) {
  switch (opcode_) {
    case WsOpcode::kPing:
      events.OnPing(control_);
      break;
    case WsOpcode::kClose:
      closed_ = true;
      events.OnClose();
      break;
    // Pong payloads are dropped.
    default:
      break;
  }
  return {};
}

void AppendWsFrame(std::string& out, WsOpcode opcode, std::string_view payload,
                   std::array<std::uint8_t, 4> mask) {
  out.push_back(static_cast<char>(kFin | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t len = payload.size();
  if (len < 126) {
    // Example: a 200-byte payload gives the bytes 0xFE, 0x00, 0xC8 after the first byte.
    out.push_back(static_cast<char>(kMasked | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(kMasked | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(kMasked | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  const std::size_t start = out.size();
  out.append(payload);
  // Each payload byte is XORed with mask byte i mod 4, after the header and the mask key.
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= static_cast<char>(mask[i % 4]);
}

std::string WsAcceptFor(std::string_view key) {
  // The fixed suffix the handshake appends to the client key before hashing with SHA-1 and
  // base64-encoding.
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace nats

/*
 * Parser::Feed runs a three-state machine over incoming bytes: a control line, a payload, then the
 * CRLF after the payload. HandleLine matches each complete line to its Events callback, and
 * StartMsg reads a MSG header and switches to payload state. A line cut across reads is gathered
 * in line_. Payload bytes go straight into msg_.data, and the message reaches OnMsg only once its
 * trailing CRLF has arrived.
 */
#include "nats/parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "base/text.h"

namespace nats {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Splits `s` at blanks into at most out.size() fields; returns how many there
// were, or out.size() + 1 when there are more.
std::size_t SplitFields(std::string_view s, std::array<std::string_view, 4>& out) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    // A fifth field makes the result 5 (out.size() + 1), which StartMsg rejects; e.g. "a 1 r 5 x"
    // gives 5.
    if (n == out.size()) return n + 1;
    out[n++] = s.substr(i, j - i);
    i = j;
  }
  return n;
}

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  // from_chars rejects a sign and values past 64 bits; the end check rejects trailing text such as
  // "12x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Whether `line` starts with the operation `op` (any case) followed by a
// blank or its end; `rest` gets what follows.
bool IsOp(std::string_view line, std::string_view op, std::string_view& rest) {
  if (line.size() < op.size()) return false;
  for (std::size_t i = 0; i < op.size(); ++i) {
    char c = line[i];
    // Only the line is upper-cased, so `op` must be given in upper case; "pInG" matches "PING".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != op[i]) return false;
  }
  // Without this, "PINGX" would match "PING".
  if (line.size() > op.size() && !IsBlank(line[op.size()])) return false;
  rest = line.substr(op.size());
  return true;
}

}  // namespace

base::Status Parser::Feed(std::string_view bytes, Events& events) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kLine: {
        const std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
          // Checked before appending, so line_ never grows past kMaxControlLine while it waits for
          // its newline.
          if (line_.size() + bytes.size() > kMaxControlLine) {
            return base::Failf("protocol line longer than {} bytes", kMaxControlLine);
          }
          line_.append(bytes);
          return {};
        }
        std::string_view line = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        // The earlier part of this line came in a previous read and sits in line_. `line` then
        // views line_, which is cleared only after HandleLine has used it.
        if (!line_.empty()) {
          if (line_.size() + line.size() > kMaxControlLine) {
            return base::Failf("protocol line longer than {} bytes", kMaxControlLine);
          }
          line_.append(line);
          line = line_;
        } else if (line.size() > kMaxControlLine) {
          return base::Failf("protocol line longer than {} bytes", kMaxControlLine);
        }
        // A bare LF also ends a line; only the CR of a CRLF is dropped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto status = HandleLine(line, events);
        line_.clear();
        if (!status) return status;
        break;
      }
      case State::kPayload: {
        // A payload may arrive over many Feed calls; need_ counts the bytes still missing.
        const std::size_t take = std::min(need_, bytes.size());
        msg_.data.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        need_ -= take;
        if (need_ == 0) {
          state_ = State::kPayloadEnd;
          crlf_seen_ = 0;
        }
        break;
      }
      case State::kPayloadEnd: {
        static constexpr std::string_view kCrlf = "\r\n";
        // The CRLF may be split across reads, so each byte is checked on its own, and crlf_seen_
        // keeps the position between calls.
        if (bytes.front() != kCrlf[crlf_seen_]) return base::Failf("message payload not followed by CRLF");
        bytes.remove_prefix(1);
        if (++crlf_seen_ == kCrlf.size()) {
          state_ = State::kLine;
          events.OnMsg(sid_, std::move(msg_));
          // Resetting the moved-from message leaves reply empty for the next MSG without a reply
          // subject.
          msg_ = Msg();
        }
        break;
      }
    }
  }
  return {};
}

base::Status Parser::HandleLine(std::string_view line, Events& events) {
  std::string_view rest;
  if (IsOp(line, "MSG", rest)) return StartMsg(rest);
  if (IsOp(line, "PING", rest) && base::TrimSpace(rest).empty()) {
    events.OnPing();
    return {};
  }
  if (IsOp(line, "PONG", rest) && base::TrimSpace(rest).empty()) {
    events.OnPong();
    return {};
  }
  if (IsOp(line, "+OK", rest) && base::TrimSpace(rest).empty()) {
    events.OnOk();
    return {};
  }
  if (IsOp(line, "-ERR", rest)) {
    std::string_view reason = base::TrimSpace(rest);
    // "'Authorization Violation'" becomes Authorization Violation; a lone quote is kept.
    if (reason.size() >= 2 && reason.front() == '\'' && reason.back() == '\'') {
      reason = reason.substr(1, reason.size() - 2);
    }
    events.OnErr(reason);
    return {};
  }
  if (IsOp(line, "INFO", rest)) {
    events.OnInfo(base::TrimSpace(rest));
    return {};
  }
  if (base::TrimSpace(line).empty()) return base::Failf("empty protocol line");
  return base::Failf("unknown protocol operation");
}

base::Status Parser::StartMsg(std::string_view args) {
  std::array<std::string_view, 4> f;
  const std::size_t n = SplitFields(args, f);
  // MSG takes subject, sid, optional reply, then size, which is always the last field. "foo 7 5"
  // gives sid 7 and 5 bytes; "foo 7 in 5" also gives reply "in".
  if (n != 3 && n != 4) return base::Failf("malformed MSG line");
  std::uint64_t size = 0;
  if (!ParseNumber(f[1], sid_) || !ParseNumber(f[n - 1], size)) {
    return base::Failf("malformed MSG line");
  }
  // Checked before reserve, so an announced huge size never causes a large allocation.
  if (size > max_payload_) {
    return base::Failf("message of {} bytes exceeds the limit of {}", size, max_payload_);
  }
  msg_.subject.assign(f[0]);
  if (n == 4) msg_.reply.assign(f[2]);
  msg_.data.reserve(size);
  need_ = size;
  // A zero-length payload skips straight to waiting for its CRLF.
  state_ = need_ == 0 ? State::kPayloadEnd : State::kPayload;
  crlf_seen_ = 0;
  return {};
}

}  // namespace nats

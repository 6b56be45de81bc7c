// The server-to-client half of the NATS text protocol, without I/O.
//
// Feed the bytes as they arrive, in pieces of any size; each complete
// operation reaches the Events given to Feed. A malformed or oversized
// operation is an error, after which the parser must not be fed again (the
// connection is dropped and a new parser starts with the next one).
//
// Allocation-light: a control line is gathered in one reused buffer only when
// it spans two reads, and a message's payload is read straight into the
// string that is handed over. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nats {

// One delivered message.
struct Msg {
  std::string subject;
  std::string reply;  // empty when the publisher gave none
  std::string data;
};

class Parser {
 public:
  // Longest control line accepted (an INFO carrying many cluster URLs is the
  // longest a server sends).
  static constexpr std::size_t kMaxControlLine = 64 * 1024;
  // Largest message payload accepted unless the server announces its own.
  static constexpr std::size_t kDefaultMaxPayload = 64 * 1024 * 1024;

  struct Events {
    virtual ~Events() = default;
    virtual void OnInfo(std::string_view json) = 0;
    virtual void OnMsg(std::uint64_t sid, Msg msg) = 0;
    virtual void OnPing() = 0;
    virtual void OnPong() = 0;
    virtual void OnOk() = 0;
    // The server's reason, without the quotes.
    virtual void OnErr(std::string_view reason) = 0;
  };

  explicit Parser(std::size_t max_payload = kDefaultMaxPayload) : max_payload_(max_payload) {}

  void SetMaxPayload(std::size_t max_payload) { max_payload_ = max_payload; }

  // Consumes all of `bytes`, calling `events` for each complete operation.
  base::Status Feed(std::string_view bytes, Events& events);

 private:
  enum class State { kLine, kPayload, kPayloadEnd };

  base::Status HandleLine(std::string_view line, Events& events);
  base::Status StartMsg(std::string_view args);

  State state_ = State::kLine;
  std::size_t max_payload_;
  std::string line_;  // a control line that spans reads
  std::uint64_t sid_ = 0;
  std::size_t need_ = 0;  // payload bytes still missing
  Msg msg_;
  std::size_t crlf_seen_ = 0;  // of the "\r\n" after a payload
};

}  // namespace nats

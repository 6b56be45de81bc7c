// What a server's "-ERR" means for the connection.
//
// The server closes the connection after most errors. A refused
// subscription or publish (a permissions violation) and an invalid subject
// end only the operation concerned: the server keeps the connection, and so
// does the client.
#pragma once

#include <string>
#include <string_view>

namespace nats {

struct ServerError {
  enum class Kind {
    kFatal,                // the server closes the connection
    kSubscriptionRefused,  // `subject` (in queue group `queue`) was not subscribed
    kPublishRefused,       // the message to `subject` was dropped
    kRefused,              // another operation was refused; nothing names it
  };
  Kind kind = Kind::kFatal;
  std::string subject{};
  std::string queue{};
};

// Reads the reason of a "-ERR" (without its quotes), e.g.
// `Permissions Violation for Subscription to "a.b" using queue "q"`.
ServerError ReadServerError(std::string_view reason);

}  // namespace nats

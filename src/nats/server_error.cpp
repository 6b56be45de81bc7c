#include "nats/server_error.h"

#include <cctype>

namespace nats {
namespace {

constexpr std::string_view kSubscriptionRefused = "Permissions Violation for Subscription to ";
constexpr std::string_view kPublishRefused = "Permissions Violation for Publish to ";
constexpr std::string_view kOtherRefusal = "Permissions Violation";
constexpr std::string_view kInvalidSubject = "Invalid Subject";
constexpr std::string_view kQueue = " using queue ";

// Removes `prefix` from the front of `text` (any case); false when it is not there.
bool Consume(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  text.remove_prefix(prefix.size());
  return true;
}

// A name as the server writes it: in double quotes with backslash escapes
// (current servers), or bare up to " using queue " (older ones).
std::string ReadName(std::string_view& text) {
  std::string name;
  if (text.empty() || text.front() != '"') {
    const std::size_t end = std::min(text.find(kQueue), text.size());
    name = text.substr(0, end);
    text.remove_prefix(end);
    return name;
  }
  std::size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    name += text[i];
  }
  text.remove_prefix(std::min(i + 1, text.size()));
  return name;
}

}  // namespace

ServerError ReadServerError(std::string_view reason) {
  ServerError error;
  if (Consume(reason, kSubscriptionRefused)) {
    error.kind = ServerError::Kind::kSubscriptionRefused;
    error.subject = ReadName(reason);
    if (Consume(reason, kQueue)) error.queue = ReadName(reason);
  } else if (Consume(reason, kPublishRefused)) {
    error.kind = ServerError::Kind::kPublishRefused;
    error.subject = ReadName(reason);
  } else if (Consume(reason, kOtherRefusal) || Consume(reason, kInvalidSubject)) {
    error.kind = ServerError::Kind::kRefused;
  }
  return error;
}

}  // namespace nats

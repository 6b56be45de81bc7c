// A datagram socket standing in for the service manager that a service tells
// when it is ready or stopping: bound to an address as $NOTIFY_SOCKET spells
// it (a path, or '@' and a name in the abstract namespace).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace testing_support {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address);
  bool bound() const { return bound_; }

  // The next datagram, or nullopt when none came within `limit`.
  std::optional<std::string> Take(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

 private:
  base::UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace testing_support

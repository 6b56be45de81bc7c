// The one operation through which jobs ask the middleware anything.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace natslink {

class Requester {
 public:
  virtual ~Requester() = default;
  // Publishes `payload` (a JSON object) with its reply inbox on `subject` and
  // waits for the reply, bounded by `ctx`. A reply that reports a failure
  // ("error" not null, or "ok": false) is an error. Safe for concurrent use.
  virtual base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view subject,
                                               const nlohmann::json& payload) = 0;
};

}  // namespace natslink

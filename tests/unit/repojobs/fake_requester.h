// A strict stand-in for the middleware's chunk and job result operations.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "natslink/requester.h"

namespace repojobs_test {

class FakeRequester : public natslink::Requester {
 public:
  // Replies to connector_download, in order of `seq`.
  std::vector<nlohmann::json> downloads;
  // connector_upload of this seq is refused; -1: none.
  long long refuse_upload_at = -1;

  base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view subject,
                                       const nlohmann::json& payload) override;

  std::vector<nlohmann::json> Sent(std::string_view subject) const;
  // The uploaded chunks decoded and joined, checking seq and last.
  std::string Reassembled() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> sent_;
};

}  // namespace repojobs_test

// A strict stand-in for the middleware behind the guest link, for events and
// reply jobs: every request is recorded and checked (a deadline, the subject
// of its op, a connector_event with exactly its 18 string keys); chosen
// event ids are refused; connector_download is answered from a script.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "natslink/requester.h"

namespace pluginhost_test {

class MiddlewareDouble : public natslink::Requester {
 public:
  // connector_event requests for these event ids fail from now on.
  void RefuseEvents(std::set<std::string> ids);
  // Replies to connector_download, by seq; a seq beyond them is refused.
  void SetDownloads(std::vector<nlohmann::json> replies);

  base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view subject,
                                       const nlohmann::json& payload) override;

  std::vector<nlohmann::json> Sent(std::string_view op) const;
  // The event_id of every connector_event request the double accepted.
  std::vector<std::string> Forwarded() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  std::vector<nlohmann::json> downloads_;
  std::vector<nlohmann::json> sent_;
  std::vector<std::string> forwarded_;
};

// The keys of a connector_event request.
const std::vector<std::string>& EventKeys();

}  // namespace pluginhost_test

#include "agent/report.h"

#include "base/log.h"
#include "identity/pair.h"
#include "natslink/service.h"

namespace agent {

nlohmann::json buildFullReportPayload(const std::string& access, const nlohmann::json& repos,
                                      const std::string& version) {
  return {{"op", natslink::kOpReport}, {"token", access}, {"repos", repos}, {"version", version}};
}

void sendReport(const base::Context& ctx, natslink::Requester& requester,
                const config::Config& cfg, const std::string& access, const std::string& version) {
  auto [report_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  const nlohmann::json payload = buildFullReportPayload(access, identity::ReposFor(cfg), version);
  auto reply = requester.Request(report_ctx, natslink::CommandSubject(natslink::kOpReport), payload);
  if (!reply) base::Log("report failed: {}", reply.error().message());
}

}  // namespace agent

#include "fake_requester.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace repojobs_test {

base::Result<nlohmann::json> FakeRequester::Request(const base::Context& ctx,
                                                    std::string_view subject,
                                                    const nlohmann::json& payload) {
  TRY(ctx.Check());
  EXPECT_TRUE(ctx.Deadline().has_value()) << "every request has its own deadline";
  EXPECT_EQ(payload.at("token"), "access-1");
  {
    std::lock_guard lock(mu_);
    sent_.emplace_back(std::string(subject), payload);
  }
  if (subject == "data.cmd.connector_upload") {
    EXPECT_EQ(payload.at("op"), "connector_upload");
    if (payload.at("seq") == refuse_upload_at) return base::Failf("upload refused");
    return nlohmann::json{{"ok", true}};
  }
  if (subject == "data.cmd.connector_job_result") {
    EXPECT_EQ(payload.at("op"), "connector_job_result");
    return nlohmann::json{{"ok", true}};
  }
  if (subject == "data.cmd.connector_download") {
    EXPECT_EQ(payload.at("op"), "connector_download");
    const auto seq = payload.at("seq").get<std::size_t>();
    if (seq >= downloads.size()) return base::Failf("no chunk {}", seq);
    return downloads[seq];
  }
  ADD_FAILURE() << "unexpected subject " << subject;
  return base::Failf("unexpected subject");
}

std::vector<nlohmann::json> FakeRequester::Sent(std::string_view subject) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [s, p] : sent_) {
    if (s == subject) out.push_back(p);
  }
  return out;
}

std::string FakeRequester::Reassembled() const {
  std::string bytes;
  const auto chunks = Sent("data.cmd.connector_upload");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].at("seq"), i);
    EXPECT_EQ(chunks[i].at("last"), i + 1 == chunks.size());
    bytes += base::Base64Decode(chunks[i].at("data").get<std::string>()).value();
  }
  return bytes;
}

}  // namespace repojobs_test

#include "provider/outcome.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace provider {
namespace {

const nlohmann::json kNull;
const nlohmann::json kEmptyList = nlohmann::json::array();

// A refusal counts as "already exists" only when the host says so: "No
// commits between", "does not exist" or "is already up-to-date" are failures.
bool SaysAlreadyExists(const httpx::Response& response) {
  static const RE2 kExists("(?i)already exists|duplicate");
  return (response.status == 400 || response.status == 409 || response.status == 422) &&
         RE2::PartialMatch(response.body, kExists);
}

// The body with every occurrence of `token` hidden.
std::string WithoutToken(std::string body, const std::string& token) {
  if (token.empty()) return body;
  constexpr std::string_view kHidden = "xxxxx";
  for (auto at = body.find(token); at != std::string::npos; at = body.find(token, at)) {
    body.replace(at, token.size(), kHidden);
    at += kHidden.size();
  }
  return body;
}

}  // namespace

base::Status AccessErrForStatus(long status, const std::string& body) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) {
    return base::Fail(base::Error(kNoAccess).Wrap("provider: no access to repository"));
  }
  if (status == 404) {
    return base::Fail(base::Error(kNotFound).Wrap("provider: repository not found"));
  }
  return base::Failf("unexpected status {}: {}", status, httpx::Message(body));
}

base::Result<PRResult> PROutcome(const httpx::Response& response, std::string_view what,
                                 const std::string& token,
                                 const std::function<PRResult(const nlohmann::json&)>& read) {
  if (response.status >= 200 && response.status <= 299) {
    return read(TRY(httpx::Decode(response.body)));
  }
  if (SaysAlreadyExists(response)) return PRResult{.already_exists = true};
  return base::Failf("provider: create {} failed ({}): {}", what, response.status,
                     httpx::Message(WithoutToken(response.body, token)));
}

base::Result<std::vector<RepoRef>> ReposOutcome(
    const httpx::Response& response, const std::string& token,
    const std::function<std::vector<RepoRef>(const nlohmann::json&)>& read) {
  TRY(AccessErrForStatus(response.status, WithoutToken(response.body, token)));
  return read(TRY(httpx::Decode(response.body)));
}

const nlohmann::json& Member(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

std::string Text(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Member(doc, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

long long Number(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Member(doc, key);
  return v.is_number() ? v.get<long long>() : 0;
}

bool Flag(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Member(doc, key);
  return v.is_boolean() && v.get<bool>();
}

const nlohmann::json& List(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = key.empty() ? doc : Member(doc, key);
  return v.is_array() ? v : kEmptyList;
}

}  // namespace provider

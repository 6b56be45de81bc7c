/*
 * Turns a host's HTTP answer into a pull-request result, a repository list or an error. The two
 * outcome functions decode the body and hand the caller's reader a fresh Shape. They check that
 * Shape only after the reader returns, so one wrong-typed field discards everything read. Failure
 * texts lose the token before they become an error.
 */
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
  // Case-insensitive, and consulted only for 400, 409 and 422: a 500 whose body says "duplicate"
  // is still a failure.
  static const RE2 kExists("(?i)already exists|duplicate");
  return (response.status == 400 || response.status == 409 || response.status == 422) &&
         RE2::PartialMatch(response.body, kExists);
}

// The body with every occurrence of `token` hidden.
std::string WithoutToken(std::string body, const std::string& token) {
  if (token.empty()) return body;
  constexpr std::string_view kHidden = "xxxxx";
  // The search resumes after the inserted text, so a token that occurs within "xxxxx" (say "xx")
  // is not found again in its own replacement, which would otherwise loop forever.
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
  // Any other status lands here, 3xx included; e.g. 500 with a body whose message is boom gives
  // "unexpected status 500: boom".
  return base::Failf("unexpected status {}: {}", status, httpx::Message(body));
}

base::Result<PRResult> PROutcome(const httpx::Response& response, std::string_view what,
                                 const std::string& token,
                                 const std::function<PRResult(Shape&, const nlohmann::json&)>& read) {
  if (response.status >= 200 && response.status <= 299) {
    Shape shape;
    // A 2xx body that is not JSON fails in Decode before read runs.
    PRResult result = read(shape, TRY(httpx::Decode(response.body)));
    TRY(shape.Check());
    return result;
  }
  // Reached only for non-2xx answers; the result then carries no URL and number 0.
  if (SaysAlreadyExists(response)) return PRResult{.already_exists = true};
  // The token is removed before Message runs, so it stays hidden even when Message falls back to
  // the whole body.
  return base::Failf("provider: create {} failed ({}): {}", what, response.status,
                     httpx::Message(WithoutToken(response.body, token)));
}

base::Result<std::vector<RepoRef>> ReposOutcome(
    const httpx::Response& response, const std::string& token,
    const std::function<std::vector<RepoRef>(Shape&, const nlohmann::json&)>& read) {
  TRY(AccessErrForStatus(response.status, WithoutToken(response.body, token)));
  Shape shape;
  std::vector<RepoRef> repos = read(shape, TRY(httpx::Decode(response.body)));
  TRY(shape.Check());
  return repos;
}

void Shape::Mismatch(std::string_view key, std::string_view want, const nlohmann::json& got) {
  // Only the first mismatch is kept, so Check reports where reading first went wrong.
  if (mismatch_) return;
  const std::string_view kind = got.is_object()    ? "an object"
                                : got.is_array()   ? "a list"
                                : got.is_string()  ? "a text"
                                : got.is_boolean() ? "true or false"
                                                   : "a number";
  // Callers never pass null, so the last branch is where numbers land. E.g. Text(doc, "title")
  // with title 5 records "title is a number, not a text"; an empty key reads "the answer".
  mismatch_ = fmt::format("{} is {}, not {}", key.empty() ? "the answer" : key, kind, want);
}

const nlohmann::json& Shape::Field(const nlohmann::json& doc, std::string_view key) {
  if (doc.is_null()) return kNull;
  if (!doc.is_object()) {
    Mismatch("", "an object", doc);
    return kNull;
  }
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

const nlohmann::json& Shape::Member(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Field(doc, key);
  if (v.is_object() || v.is_null()) return v;
  Mismatch(key, "an object", v);
  return kNull;
}

std::string Shape::Text(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Field(doc, key);
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_null()) Mismatch(key, "a text", v);
  return std::string();
}

long long Shape::Number(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Field(doc, key);
  // Only integer JSON numbers count: 3.5 is a mismatch and reads as 0.
  if (v.is_number_integer()) return v.get<long long>();
  if (!v.is_null()) Mismatch(key, "a whole number", v);
  return 0;
}

bool Shape::Flag(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = Field(doc, key);
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_null()) Mismatch(key, "true or false", v);
  return false;
}

const nlohmann::json& Shape::List(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json& v = key.empty() ? doc : Field(doc, key);
  if (v.is_array()) return v;
  if (!v.is_null()) Mismatch(key, "a list", v);
  return kEmptyList;
}

base::Status Shape::Check() const {
  if (!mismatch_) return {};
  return base::Failf("decode response: {}", *mismatch_);
}

}  // namespace provider

// What every host's answers mean: internal to the provider module.
#pragma once

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

namespace provider {

// Reads the fields of a host's JSON answer in the shapes the host documents:
// an absent or null key reads as empty, zero or false; a value of another
// shape (an array for an object, a number for a text) is recorded, and the
// outcome then fails with "decode response: %w". Not safe for concurrent use.
class Shape {
 public:
  std::string Text(const nlohmann::json& doc, std::string_view key);
  long long Number(const nlohmann::json& doc, std::string_view key);
  bool Flag(const nlohmann::json& doc, std::string_view key);
  // doc[key], an object or null.
  const nlohmann::json& Member(const nlohmann::json& doc, std::string_view key);
  // The elements of doc[key], or of doc itself with an empty key.
  const nlohmann::json& List(const nlohmann::json& doc, std::string_view key = {});
  // The first mismatch, as "decode response: ..."; ok when there was none.
  base::Status Check() const;

 private:
  // doc[key], or null when doc is null or has no such key; a doc that is
  // not an object is a mismatch.
  const nlohmann::json& Field(const nlohmann::json& doc, std::string_view key);
  void Mismatch(std::string_view key, std::string_view want, const nlohmann::json& got);

  std::optional<std::string> mismatch_;
};

// A pull request's outcome: success read by `read`; an answer saying that the
// request already exists; else "provider: create <what> failed (%d): %s".
// A host may repeat the credentials it received in its message: `token`
// never reaches the error.
base::Result<PRResult> PROutcome(const httpx::Response& response, std::string_view what,
                                 const std::string& token,
                                 const std::function<PRResult(Shape&, const nlohmann::json&)>& read);

// A repository list's outcome: access errors (without `token`, as above),
// then the list read by `read`.
base::Result<std::vector<RepoRef>> ReposOutcome(
    const httpx::Response& response, const std::string& token,
    const std::function<std::vector<RepoRef>(Shape&, const nlohmann::json&)>& read);

}  // namespace provider

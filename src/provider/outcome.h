// What every host's answers mean: internal to the provider module.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

namespace provider {

// A pull request's outcome: success read by `read`; an answer saying that the
// request already exists; else "provider: create <what> failed (%d): %s".
// A host may repeat the credentials it received in its message: `token`
// never reaches the error.
base::Result<PRResult> PROutcome(const httpx::Response& response, std::string_view what,
                                 const std::string& token,
                                 const std::function<PRResult(const nlohmann::json&)>& read);

// A repository list's outcome: access errors (without `token`, as above),
// then the list read by `read`.
base::Result<std::vector<RepoRef>> ReposOutcome(
    const httpx::Response& response, const std::string& token,
    const std::function<std::vector<RepoRef>(const nlohmann::json&)>& read);

// Reading the hosts' JSON: a missing key or one of another type reads as
// empty, zero or false.
std::string Text(const nlohmann::json& doc, std::string_view key);
long long Number(const nlohmann::json& doc, std::string_view key);
bool Flag(const nlohmann::json& doc, std::string_view key);
const nlohmann::json& Member(const nlohmann::json& doc, std::string_view key);
// The elements of doc[key] (or of doc itself with an empty key) when it is a list.
const nlohmann::json& List(const nlohmann::json& doc, std::string_view key = {});

}  // namespace provider

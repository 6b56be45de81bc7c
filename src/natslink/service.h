// The middleware's contract: operation names, subjects and the reply
// conventions shared by every request the connector sends.
//
// The connector sends each request as a JSON object on "data.cmd." + op; the
// object repeats the operation as "op", names its reply inbox in "reply" and,
// except for the claim and the refresh, carries the access token as "token".
// The middleware calls the connector on subjects below
// "events.connector.<connector id>." with a {"method", "params"} body.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace natslink {

// Operations the connector asks of the middleware.
inline constexpr std::string_view kOpClaim = "connector_claim";
inline constexpr std::string_view kOpReport = "connector_report";
inline constexpr std::string_view kOpRefresh = "connector_refresh";
inline constexpr std::string_view kOpJobs = "connector_jobs";
inline constexpr std::string_view kOpJobResult = "connector_job_result";
inline constexpr std::string_view kOpUpload = "connector_upload";
inline constexpr std::string_view kOpDownload = "connector_download";
inline constexpr std::string_view kOpEvent = "connector_event";

// Methods the middleware calls on the connector.
inline constexpr std::string_view kMethodToolList = "mcp/list";
inline constexpr std::string_view kMethodToolCall = "mcp/call";

// Keys every request or reply may carry.
inline constexpr std::string_view kKeyOp = "op";
inline constexpr std::string_view kKeyReply = "reply";
inline constexpr std::string_view kKeyToken = "token";
inline constexpr std::string_view kKeyError = "error";
inline constexpr std::string_view kKeyOk = "ok";
inline constexpr std::string_view kKeyResult = "result";
inline constexpr std::string_view kKeyMethod = "method";
inline constexpr std::string_view kKeyParams = "params";

// Connection settings both connections share.
inline constexpr std::string_view kGuestTokenPrefix = "guest.";
inline constexpr std::string_view kInboxPrefix = "_INBOX.";
inline constexpr std::string_view kGuestConnectionName = "vorn-connector";
inline constexpr std::string_view kConnectorConnectionNamePrefix = "vorn-connector-";

// "data.cmd." + op: where a request for `op` is published.
std::string CommandSubject(std::string_view op);

// "events.connector.<cid>.": every subject below it carries a middleware call
// for that connector.
std::string ConnectorCallPrefix(std::string_view cid);
// The wildcard subscription that receives all of them: prefix + ">".
std::string ConnectorCallSubject(std::string_view cid);

// Whether the operation carries the access token ("token"): all but the
// claim and the refresh, which run before or instead of having one.
bool CarriesAccessToken(std::string_view op);

// The failure a reply to `subject` reports, or nullopt for a success:
// a non-null "error" gives "<subject>: <error>" (a text as itself, any other
// value as JSON); "ok": false gives "<subject> failed". Anything else
// succeeds, including "ok" with a non-boolean value.
std::optional<base::Error> ReplyFailure(std::string_view subject, const nlohmann::json& reply);

}  // namespace natslink

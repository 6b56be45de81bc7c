// The JSON-RPC 2.0 messages of the plugin channel: decoding one input line
// and encoding the lines the connector writes.
//
// Pure functions over text; safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plugin {

// Error codes the connector answers with.
inline constexpr int64_t kCodeHandlerError = -32000;
inline constexpr int64_t kCodeNoHandler = -32601;

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// One inbound message. A non-empty `method` makes it a request (a
// notification when `id` is absent); otherwise an `id` makes it a response.
struct Message {
  std::optional<nlohmann::json> id;  // always a JSON number
  std::string method;
  nlohmann::json params;  // null when absent
  nlohmann::json result;  // null when absent
  std::optional<RpcError> error;
};

// Decodes one line as read from the plugin (line feed removed). A trailing
// carriage return is dropped. Lines that are empty, do not start with '{',
// do not parse, or hold a field of the wrong type give nullopt. A string id
// counts as the number it spells when its text is a JSON number; any other
// string id makes the line undecodable; a null id is an absent one.
std::optional<Message> DecodeLine(std::string_view line);

// The call id a response's id stands for: the same integer value, whatever
// its spelling (1, 1.0, 1e0 and "1" are all call 1). Fractions, values that
// may stand for several integers (doubles from 2^53 on) and ids beyond 64 bits
// stand for no call.
std::optional<int64_t> CallIdOf(const nlohmann::json& id);

// Lines as the connector writes them, line feed included, keys in the order
// jsonrpc, id, then method and params, or result, or error.
std::string EncodeRequest(int64_t id, std::string_view method, const nlohmann::json* params);
std::string EncodeResult(const nlohmann::json& id, const nlohmann::json& result);
std::string EncodeError(const nlohmann::json& id, const RpcError& error);

// Whether `text` is exactly a JSON number (no blanks, no sign but '-').
bool IsJSONNumber(std::string_view text);

}  // namespace plugin

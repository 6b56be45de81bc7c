/*
 * Decodes and encodes the line-delimited JSON-RPC 2.0 messages exchanged with a plugin. DecodeLine
 * accepts one JSON object per line and rejects the whole line when id, method or error has the
 * wrong type, threading one ok flag through the field decoders. CallIdOf maps a decoded id to the
 * int64 ids that EncodeRequest writes. Each encoder produces exactly one line ending in a line
 * feed.
 */
#include "plugin/message.h"

#include <cmath>
#include <limits>

#include "base/json.h"

namespace plugin {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The field `key`, or null when it is absent or JSON null (both mean "not given").
const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<nlohmann::json> DecodeId(const nlohmann::json* id, bool& ok) {
  if (id == nullptr) return std::nullopt;
  if (id->is_number()) return *id;
  // A numeric string id becomes its number, so "7" and 7 match the same call. Any other string, or
  // a bool, array or object, fails the line.
  if (id->is_string() && IsJSONNumber(id->get_ref<const std::string&>())) {
    auto number = base::ParseJSON(id->get_ref<const std::string&>());
    if (number) return std::move(*number);
  }
  ok = false;
  return std::nullopt;
}

std::optional<RpcError> DecodeError(const nlohmann::json* err, bool& ok) {
  if (err == nullptr) return std::nullopt;
  if (!err->is_object()) {
    ok = false;
    return std::nullopt;
  }
  RpcError out;
  // code must be a JSON integer within int64. A wrong-typed code or message fails the line, while
  // a missing one keeps its default.
  if (const auto* code = Field(*err, "code")) {
    if (code->is_number_integer() &&
        (!code->is_number_unsigned() ||
         code->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      out.code = code->get<int64_t>();
    } else {
      ok = false;
    }
  }
  if (const auto* message = Field(*err, "message")) {
    if (message->is_string()) {
      out.message = message->get<std::string>();
    } else {
      ok = false;
    }
  }
  return out;
}

}  // namespace

// Follows the JSON number grammar: no leading plus, no extra digits after a leading zero, and no
// bare dot or exponent. For example, "-0.5e+3" passes, while "01" and "1." fail.
bool IsJSONNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

std::optional<Message> DecodeLine(std::string_view line) {
  // One trailing carriage return is dropped. Lines not starting with a brace are rejected before
  // parsing.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& obj = *parsed;
  bool ok = true;
  Message msg;
  msg.id = DecodeId(Field(obj, "id"), ok);
  if (const auto* method = Field(obj, "method")) {
    if (method->is_string()) {
      msg.method = method->get<std::string>();
    } else {
      ok = false;
    }
  }
  msg.error = DecodeError(Field(obj, "error"), ok);
  if (!ok) return std::nullopt;
  // Unlike the other fields, params and result are kept even when they are JSON null.
  if (auto it = parsed->find("params"); it != parsed->end()) msg.params = std::move(*it);
  if (auto it = parsed->find("result"); it != parsed->end()) msg.result = std::move(*it);
  return msg;
}

std::optional<int64_t> CallIdOf(const nlohmann::json& id) {
  if (id.is_number_unsigned()) {
    const uint64_t v = id.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (id.is_number_integer()) return id.get<int64_t>();
  // A float id counts only when it is a whole number below 2^53 in magnitude. For example, 7.0
  // maps to 7, while 7.5 and 1e300 match nothing.
  if (id.is_number_float()) {
    // Doubles hold every integer below 2^53 exactly; from there on one value
    // stands for several ids, so it matches none.
    constexpr double kExact = 9007199254740992.0;
    const double d = id.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= kExact) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string EncodeRequest(int64_t id, std::string_view method, const nlohmann::json* params) {
  // The method is escaped by DumpJSON. A null params pointer leaves the params member out
  // entirely.
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{})", id,
                                 base::DumpJSON(std::string(method)));
  if (params != nullptr) {
    line += R"(,"params":)";
    base::AppendJSON(line, *params);
  }
  line += "}\n";
  return line;
}

std::string EncodeResult(const nlohmann::json& id, const nlohmann::json& result) {
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":)", base::DumpJSON(id));
  base::AppendJSON(line, result);
  line += "}\n";
  return line;
}

std::string EncodeError(const nlohmann::json& id, const RpcError& error) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})"
                     "\n",
                     base::DumpJSON(id), error.code, base::DumpJSON(error.message));
}

}  // namespace plugin

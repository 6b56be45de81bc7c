// Plugin channel framing and message decoding: the bytes a plugin writes on
// its standard output, split into lines and decoded as the channel does.
//
// Checks beyond "no crash": a line is never longer than the frame limit; a
// decoded request's id survives the connector's answer (encode, decode, same
// id); ParseJSON reads every line as nlohmann's parser does, except that it
// refuses, on every path, documents nested deeper than its limit and any text
// with a NUL byte (where nlohmann's parser stops reading).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "plugin/line_reader.h"
#include "plugin/message.h"

namespace {

constexpr std::size_t kMaxFrame = 4096;  // small, so the limit is reached often

void Check(bool ok) {
  if (!ok) std::abort();
}

// The deepest level of a document, without recursion: a value inside n
// arrays or objects is at level n + 1.
std::size_t Depth(const nlohmann::json& doc) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&doc, 1}};
  while (!todo.empty()) {
    auto [value, level] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, level);
    if (value->is_structured()) {
      for (const auto& item : *value) todo.emplace_back(&item, level + 1);
    }
  }
  return deepest;
}

void CheckParse(std::string_view line) {
  auto ours = base::ParseJSON(line);
  // nlohmann's parser ends the input at a NUL byte; no JSON text holds one.
  if (line.find('\0') != std::string_view::npos) return Check(!ours);
  nlohmann::json theirs;
  try {
    theirs = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    Check(!ours);
    return;
  }
  const bool too_deep = Depth(theirs) > base::kMaxJSONDepth;
  Check(ours.has_value() != too_deep);
  if (!ours) return Check(ours.error().message() == "JSON nesting deeper than 1024 levels");
  Check(*ours == theirs);
  // What we write reads back, and is written again the same (a number too
  // large for a double reads as infinity and is written as null).
  const std::string text = base::DumpJSON(*ours);
  auto again = base::ParseJSON(text);
  Check(again.has_value() && base::DumpJSON(*again) == text);
}

void CheckLine(std::string_view line) {
  Check(line.size() < kMaxFrame);
  CheckParse(line);
  const std::optional<plugin::Message> msg = plugin::DecodeLine(line);
  if (!msg || !msg->id) return;
  Check(msg->id->is_number());
  const std::optional<int64_t> call = plugin::CallIdOf(*msg->id);
  // The answer to a request carries its id back; read again, it names the
  // same call.
  const std::string answer = plugin::EncodeResult(*msg->id, msg->params);
  const std::optional<plugin::Message> back =
      plugin::DecodeLine(std::string_view(answer).substr(0, answer.size() - 1));
  if (!back) return;  // the params may be nested too deep to be read back inside the answer
  Check(back->id.has_value());
  Check(plugin::CallIdOf(*back->id) == call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  // The first byte picks how the input arrives: in pieces of 1 to 256 bytes.
  const std::size_t piece = size > 0 ? std::size_t{data[0]} + 1 : 1;
  plugin::LineReader reader(
      [&](char* buf, std::size_t room) -> base::Result<std::size_t> {
        const std::size_t n = std::min({room, piece, size - pos});
        std::memcpy(buf, data + pos, n);
        pos += n;
        return n;
      },
      64, kMaxFrame);
  for (;;) {
    auto item = reader.Next();
    Check(item.has_value());
    if (item->kind == plugin::LineReader::Kind::kEnd) break;
    if (item->kind == plugin::LineReader::Kind::kTooLong) {
      Check(item->text.size() == kMaxFrame);
      continue;
    }
    CheckLine(item->text);
  }
  return 0;
}

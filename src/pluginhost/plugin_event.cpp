/*
 * Turns the result of a plugin's "vorn/poll" or "vorn/webhook" call into PluginEvent values,
 * checks whether each may be forwarded, and builds the connector_event request for one that may.
 * decodeEvents walks the "events" list and hands each item to DecodeEvent, which reads every
 * string field through ReadText and keeps "extra" as a JSON object. The accessors issue, context,
 * repo, ref and trigger all read from that object through extraString. validate and
 * buildPluginEventPayload both use the same accessors, so the defaults a payload carries are the
 * ones validation accepted.
 */
#include "pluginhost/plugin_event.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "natslink/service.h"

namespace pluginhost {
namespace {

// Compared exactly, so "Ask" or " task" is refused.
constexpr std::array<std::string_view, 3> kActions = {"ask", "research", "task"};
// context() turns a missing or empty extra.context into "issue", so an event without one passes
// this check.
constexpr std::array<std::string_view, 3> kPlaces = {"issue", "pull", "commit"};

bool OneOf(std::string_view word, const std::array<std::string_view, 3>& set) {
  return std::ranges::find(set, word) != set.end();
}

// A string field: absent or null keeps it empty, another type fails.
base::Status ReadText(const nlohmann::json& item, const char* key, std::string& out) {
  auto it = item.find(key);
  // The field keeps its empty default, which validate may later reject, as with a missing id.
  if (it == item.end() || it->is_null()) return {};
  // Example: {"id": 7} fails with "event field id is number, not a string".
  if (!it->is_string()) return base::Failf("event field {} is {}, not a string", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

base::Result<PluginEvent> DecodeEvent(const nlohmann::json& item) {
  PluginEvent event;
  // A null list item decodes as an all-empty event; decoding accepts it, but validate refuses it
  // because id is empty.
  if (item.is_null()) return event;
  if (!item.is_object()) return base::Failf("an event is {}, not an object", item.type_name());
  TRY(ReadText(item, "id", event.id));
  TRY(ReadText(item, "at", event.at));
  TRY(ReadText(item, "kind", event.kind));
  TRY(ReadText(item, "title", event.title));
  TRY(ReadText(item, "body", event.body));
  TRY(ReadText(item, "author", event.author));
  TRY(ReadText(item, "url", event.url));
  TRY(ReadText(item, "action", event.action));
  // When absent or null, extra stays the default empty object, so extraString lookups on it always
  // have an object to search; other keys inside extra are kept as they came.
  if (auto it = item.find("extra"); it != item.end() && !it->is_null()) {
    if (!it->is_object()) return base::Failf("event field extra is {}, not an object", it->type_name());
    event.extra = *it;
  }
  return event;
}

}  // namespace

std::string PluginEvent::extraString(std::string_view key) const {
  auto it = extra.find(key);
  // A non-string value, such as a number under "issue", reads as empty, so validate reports the
  // ticket as missing instead of a type error.
  return it != extra.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string PluginEvent::context() const {
  std::string place = extraString("context");
  // An empty string maps to "issue" just as an absent key does.
  return place.empty() ? "issue" : place;
}

// Checks run in a fixed order and only the first failure is reported: an event with id "e1", no
// timestamp and an unknown action fails with "event e1 has no timestamp".
base::Status PluginEvent::validate() const {
  if (id.empty()) return base::Failf("event has no id");
  if (at.empty()) return base::Failf("event {} has no timestamp", id);
  if (issue().empty()) return base::Failf("event {} names no ticket (extra.issue)", id);
  if (!OneOf(action, kActions)) {
    return base::Failf("event {} asks for {}, which is not an action we run", id, base::Quote(action));
  }
  // A body of only whitespace counts as no instruction.
  if (base::TrimSpace(body).empty()) return base::Failf("event {} carries no instruction", id);
  const std::string place = context();
  if (!OneOf(place, kPlaces)) {
    return base::Failf("event {} comes from {}, which is not a place we read", id, base::Quote(place));
  }
  // A repository without a branch passes; only a branch without a repository fails.
  if (!ref().empty() && repo().empty()) {
    return base::Failf("event {} names a branch but no repository", id);
  }
  return {};
}

base::Result<std::vector<PluginEvent>> decodeEvents(const nlohmann::json& result) {
  std::vector<PluginEvent> events;
  if (result.is_null()) return events;
  if (!result.is_object()) return base::Failf("the result is {}, not an object", result.type_name());
  auto list = result.find("events");
  if (list == result.end() || list->is_null()) return events;
  if (!list->is_array()) return base::Failf("events is {}, not a list", list->type_name());
  events.reserve(list->size());
  // One bad item fails the whole result, and none of the events already decoded from it are
  // returned.
  for (const nlohmann::json& item : *list) events.push_back(TRY(DecodeEvent(item)));
  return events;
}

nlohmann::json buildPluginEventPayload(const std::string& token, const std::string& version,
                                       const config::PluginInstance& instance,
                                       const PluginEvent& event) {
  // Every key is present even when its value is empty, and "context" already carries the "issue"
  // default.
  return {{"op", natslink::kOpEvent},
          {"token", token},
          {"version", version},
          {"source", instance.plugin},
          {"integration", instance.id},
          {"dev_project", instance.dev_project},
          {"event_id", event.id},
          {"issue_key", event.issue()},
          {"summary", event.title},
          {"author", event.author},
          {"trigger", event.trigger()},
          {"action", event.action},
          {"instruction", event.body},
          {"url", event.url},
          {"at", event.at},
          {"context", event.context()},
          {"repo", event.repo()},
          {"ref", event.ref()}};
}

}  // namespace pluginhost

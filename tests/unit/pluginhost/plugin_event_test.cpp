/*
 * Table-driven tests of PluginEvent. validate must report the first problem in a fixed order of
 * checks, and buildPluginEventPayload must produce exactly the connector_event keys the middleware
 * double demands. decodeEvents must either decode a whole plugin result or refuse all of it. Each
 * validation case starts from the one valid event built by Event and changes only what it tests,
 * so a failure points at a single field.
 */
#include "pluginhost/plugin_event.h"

#include <gtest/gtest.h>

#include "middleware_double.h"

namespace pluginhost {
namespace {

using nlohmann::json;

// A valid event, changed by `edit`.
PluginEvent Event(const std::function<void(PluginEvent&)>& edit = {}) {
  // Valid as built: it has an id, a timestamp, a non-blank instruction, the action task and a
  // string ticket in extra.issue. It has no repo, ref or context, which the payload test shows
  // come out as empty strings and issue.
  PluginEvent e{.id = "E1",
                .at = "2026-03-01T10:00:01Z",
                .title = "Fix the build",
                .body = "please look",
                .action = "task",
                .extra = {{"issue", "OPS-7"}}};
  if (edit) edit(e);
  return e;
}

TEST(PluginEventTest, ValidateNamesTheFirstProblem) {
  struct Case {
    std::string name;
    std::function<void(PluginEvent&)> edit;
    std::string want;  // empty: valid
  };
  // The cases fix the order of checks: id, timestamp, ticket, action, instruction, then place
  // before branch. For example, emptying extra and setting action x reports the ticket, not the
  // action, and context wiki with a ref reports the place. Actions compare exactly, so Ask fails
  // where ask passes.
  const std::vector<Case> cases = {
      {"valid", {}, ""},
      {"every action", [](PluginEvent& e) { e.action = "ask"; }, ""},
      {"research", [](PluginEvent& e) { e.action = "research"; }, ""},
      {"no id and nothing else", [](PluginEvent& e) { e = {}; }, "event has no id"},
      {"no time", [](PluginEvent& e) { e.at = ""; }, "event E1 has no timestamp"},
      {"no ticket", [](PluginEvent& e) { e.extra = json::object(); }, "event E1 names no ticket (extra.issue)"},
      {"ticket as a number", [](PluginEvent& e) { e.extra["issue"] = 7; },
       "event E1 names no ticket (extra.issue)"},
      {"empty ticket", [](PluginEvent& e) { e.extra["issue"] = ""; },
       "event E1 names no ticket (extra.issue)"},
      {"action in capitals", [](PluginEvent& e) { e.action = "Ask"; },
       "event E1 asks for \"Ask\", which is not an action we run"},
      {"no action", [](PluginEvent& e) { e.action = ""; },
       "event E1 asks for \"\", which is not an action we run"},
      {"blank instruction", [](PluginEvent& e) { e.body = " \t\n"; }, "event E1 carries no instruction"},
      {"ticket checked before action", [](PluginEvent& e) { e.extra = json::object(); e.action = "x"; },
       "event E1 names no ticket (extra.issue)"},
      {"pull with branch, no repository",
       [](PluginEvent& e) { e.extra["context"] = "pull"; e.extra["ref"] = "main"; },
       "event E1 names a branch but no repository"},
      {"issue with branch, no repository", [](PluginEvent& e) { e.extra["ref"] = "main"; },
       "event E1 names a branch but no repository"},
      {"branch with repository",
       [](PluginEvent& e) { e.extra["context"] = "commit"; e.extra["ref"] = "main"; e.extra["repo"] = "a/b"; }, ""},
      {"repository given as a number counts as absent",
       [](PluginEvent& e) { e.extra["ref"] = "main"; e.extra["repo"] = 3; },
       "event E1 names a branch but no repository"},
      {"unknown place", [](PluginEvent& e) { e.extra["context"] = "wiki"; },
       "event E1 comes from \"wiki\", which is not a place we read"},
      {"unknown place wins over the branch rule",
       [](PluginEvent& e) { e.extra["context"] = "wiki"; e.extra["ref"] = "main"; },
       "event E1 comes from \"wiki\", which is not a place we read"},
      {"context of another type reads as issue", [](PluginEvent& e) { e.extra["context"] = true; }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Event(tc.edit).validate();
    // An empty want means the event must validate; otherwise the error text must match word for
    // word.
    if (tc.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tc.want);
    }
  }
}

TEST(PluginEventTest, PayloadHasExactlyItsStringKeys) {
  const config::PluginInstance entry{.id = "01HZX3K4M5N6P7Q8", .plugin = "watcher", .slug = "w",
                                     .dev_project = "P-1"};
  // The body keeps its surrounding blanks and at keeps its offset and fraction, because the
  // payload copies both unchanged. kind gets no key of its own in the payload.
  PluginEvent e = Event([](PluginEvent& ev) {
    ev.body = "  keep the blanks  ";
    ev.at = "2026-03-01T05:00:01.5-05:00";
    ev.kind = "comment";
    ev.author = "ann";
    ev.url = "https://tracker/OPS-7";
  });
  // The instance entry supplies source (its plugin), integration (its id) and dev_project. With no
  // trigger, context, repo or ref in extra, the payload still carries those keys, as empty strings
  // or issue.
  EXPECT_EQ(buildPluginEventPayload("tok", "v0.7.4", entry, e),
            (json{{"op", "connector_event"}, {"token", "tok"}, {"version", "v0.7.4"},
                  {"source", "watcher"}, {"integration", "01HZX3K4M5N6P7Q8"},
                  {"dev_project", "P-1"}, {"event_id", "E1"}, {"issue_key", "OPS-7"},
                  {"summary", "Fix the build"}, {"author", "ann"}, {"trigger", ""},
                  {"action", "task"}, {"instruction", "  keep the blanks  "},
                  {"url", "https://tracker/OPS-7"}, {"at", "2026-03-01T05:00:01.5-05:00"},
                  {"context", "issue"}, {"repo", ""}, {"ref", ""}}));
  // extra supplies context, repo, ref and trigger when present, and the key count still matches
  // EventKeys.
  e.extra = {{"issue", "OPS-7"}, {"context", "pull"}, {"repo", "a/b"}, {"ref", "dev"},
             {"trigger", "@bot"}};
  const json p = buildPluginEventPayload("tok", "v", entry, e);
  EXPECT_EQ(p.size(), pluginhost_test::EventKeys().size());
  EXPECT_EQ(p["context"], "pull");
  EXPECT_EQ(p["repo"], "a/b");
  EXPECT_EQ(p["ref"], "dev");
  EXPECT_EQ(p["trigger"], "@bot");
}

TEST(PluginEventTest, DecodesResultsOrRefusesThemWhole) {
  struct Case {
    std::string name;
    json result;
    std::size_t want_events;
    std::string want_error;
  };
  // Null at any level means absent and gives no events rather than an error, but a null entry
  // inside events still counts, so two entries give two events. Any value of the wrong type
  // refuses the whole result with an error naming the field and both types.
  const std::vector<Case> cases = {
      {"null result", nullptr, 0, ""},
      {"no events", json::object(), 0, ""},
      {"null events", {{"events", nullptr}}, 0, ""},
      {"two events, one null", {{"events", {{{"id", "a"}, {"extra", {{"issue", "X"}}}}, nullptr}}}, 2, ""},
      {"null fields", {{"events", {{{"id", nullptr}, {"extra", nullptr}}}}}, 1, ""},
      {"unknown fields are ignored", {{"events", {{{"id", "a"}, {"colour", 3}}}}}, 1, ""},
      {"result is a list", json::array(), 0, "the result is array, not an object"},
      {"events is text", {{"events", "x"}}, 0, "events is string, not a list"},
      {"event is a number", {{"events", {1}}}, 0, "an event is number, not an object"},
      {"id is a number", {{"events", {{{"id", 1}}}}}, 0, "event field id is number, not a string"},
      {"extra is a list", {{"events", {{{"id", "a"}, {"extra", {1}}}}}}, 0,
       "event field extra is array, not an object"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = decodeEvents(tc.result);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->size(), tc.want_events);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tc.want_error);
    }
  }
  // Decoded fields are kept: issue() reads extra.issue and at stays as given.
  auto one = decodeEvents({{"events", {{{"id", "a"}, {"at", "t"}, {"extra", {{"issue", "X"}}}}}}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[0].issue(), "X");
  EXPECT_EQ((*one)[0].at, "t");
}

}  // namespace
}  // namespace pluginhost

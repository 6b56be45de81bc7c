/*
 * Drives pollPluginEvents against instances of the watcher fixture plugin and checks which events
 * reach a strict middleware double, which are skipped with a log line, and where each instance's
 * watermark ends up. Each test syncs a configuration into the HostFixture's manager, seeds a
 * watermark with saveInstanceWatermark, writes the events the plugin's outside system holds into
 * the instance directory, then polls one or more times. polls.jsonl in the instance directory
 * lists the since value of each poll the plugin answered, so a test can see which watermark each
 * round sent.
 */
#include "pluginhost/events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "host_fixture.h"
#include "middleware_double.h"
#include "plugin_files.h"
#include "pluginhost/manager.h"
#include "pluginhost/watermark.h"
#include "support/log_capture.h"

namespace pluginhost {
namespace {

using nlohmann::json;
using pluginhost_test::HostFixture;
using pluginhost_test::kFirstId;
using pluginhost_test::kSecondId;
using pluginhost_test::ReadLines;
using pluginhost_test::WriteFileFor;

// A third instance id in the same 16-character form as kFirstId and kSecondId, used for a disabled
// instance.
constexpr char kThirdId[] = "01HZX3K4M5N6P7QA";
// The seeded watermark: E1 to E4 of the first test lie after it, E5 before it.
constexpr char kMark[] = "2026-03-01T10:00:00Z";

// By default the event names a ticket in extra.issue and asks for "ask", so it is forwarded unless
// a test changes extra or action.
json Ev(const std::string& id, const std::string& at, json extra = {{"issue", "OPS-1"}},
        const std::string& action = "ask") {
  return {{"id", id}, {"at", at}, {"title", "t-" + id}, {"body", "do " + id},
          {"action", action}, {"extra", std::move(extra)}};
}

// Instances of the watcher plugin (which declares vorn/poll), polled into
// a strict middleware double.
class EventsTest : public ::testing::Test {
 protected:
  // Skips rather than fails where plugins can't run under users of their own; the watcher plugin
  // is installed beside the hosted plugin the fixture already holds.
  void SetUp() override {
    if (!pluginhost_test::CanIsolate())
      GTEST_SKIP() << "plugins run under users of their own: needs root or CAP_SETUID, CAP_SETGID and CAP_CHOWN";
    host_.Install("watcher", "1.0.0", "");
  }

  // dev_project comes back unchanged in the dev_project field of each forwarded event.
  static config::PluginInstance Watcher(const std::string& id, const std::string& slug) {
    return {.id = id, .plugin = "watcher", .version = "1.0.0", .slug = slug, .dev_project = "DP"};
  }

  // cfg_ is kept because Poll hands the same configuration to pollPluginEvents.
  void Sync(std::vector<config::PluginInstance> plugins) {
    cfg_.plugins = std::move(plugins);
    host_.manager().Sync(cfg_);
  }

  // What the instance's outside system holds.
  void Holds(const std::string& id, const json& events) {
    WriteFileFor(host_.InstanceDir(id) + "/events.json", events.dump());
  }

  // A null `only` polls every enabled instance, a set limits the round to the ids in it; the token
  // and version strings reappear in every connector_event sent.
  void Poll(const std::set<std::string>* only = nullptr) {
    pollPluginEvents(base::Context::Background(), mw_, &host_.manager(), cfg_, host_.state_dir(),
                     "tok-1", "v0.7.4", only);
  }

  // value() throws when the watermark can't be read, which fails the test.
  std::string Mark(const std::string& id) {
    return base::ReadFile(instanceWatermarkPath(host_.state_dir(), id)).value();
  }
  std::vector<std::string> Polls(const std::string& id) {
    std::vector<std::string> since;
    // Each line of polls.jsonl is a JSON string, the since value of one poll.
    for (const json& line : ReadLines(host_.InstanceDir(id) + "/polls.jsonl")) since.push_back(line);
    return since;
  }
  // Log lines without their time prefix.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    // Drops the 20-character time prefix and the line's last character.
    for (const std::string& line : logs_.Lines()) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  HostFixture host_;
  config::Config cfg_;
  pluginhost_test::MiddlewareDouble mw_;
  testing_support::LogCapture logs_;
};

// E2's "Ask" differs from "ask" only in case and is skipped, E4 has no extra.issue and is skipped,
// and E5 is older than the watermark so the plugin never returns it: only E1 and E3 go out.
TEST_F(EventsTest, ForwardsValidEventsSkipsInvalidOnesAndMovesTheWatermarkOverBoth) {
  Sync({Watcher(kFirstId, "watch"), HostFixture::Entry(kSecondId, "tools")});
  saveInstanceWatermark(host_.state_dir(), kFirstId, kMark);
  Holds(kFirstId, {Ev("E1", "2026-03-01T10:00:01Z"),
                   Ev("E2", "2026-03-01T10:00:02Z", {{"issue", "OPS-1"}}, "Ask"),
                   Ev("E3", "2026-03-01T10:00:03Z",
                      {{"issue", "OPS-2"}, {"context", "pull"}, {"repo", "a/b"}, {"ref", "dev"},
                       {"trigger", "@svc"}}, "task"),
                   Ev("E4", "2026-03-01T10:00:04Z", json::object()),
                   Ev("E5", "2026-03-01T09:00:00Z")});  // before the watermark: not returned
  Poll();
  EXPECT_EQ(mw_.Forwarded(), (std::vector<std::string>{"E1", "E3"}));
  // at(1) is the second connector_event sent, E3; fields the event lacks (author, url) go out
  // empty, and context, repo, ref and trigger are taken from extra.
  const json e3 = mw_.Sent("connector_event").at(1);
  EXPECT_EQ(e3, (json{{"op", "connector_event"}, {"token", "tok-1"}, {"version", "v0.7.4"},
                      {"source", "watcher"}, {"integration", kFirstId}, {"dev_project", "DP"},
                      {"event_id", "E3"}, {"issue_key", "OPS-2"}, {"summary", "t-E3"},
                      {"author", ""}, {"trigger", "@svc"}, {"action", "task"},
                      {"instruction", "do E3"}, {"url", ""}, {"at", "2026-03-01T10:00:03Z"},
                      {"context", "pull"}, {"repo", "a/b"}, {"ref", "dev"}}));
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "plugin watch: event E2 asks for \"Ask\", which is not an action we run (skipped)",
                          "plugin watch: event E4 names no ticket (extra.issue) (skipped)",
                          "plugin watch: 2 request(s) forwarded"}));
  // One poll, made with the seeded watermark as since.
  EXPECT_EQ(Polls(kFirstId), (std::vector<std::string>{kMark}));
  // The skipped E4 is dealt with as well as the forwarded ones.
  EXPECT_EQ(Mark(kFirstId), "2026-03-01T10:00:04Z");
  // The plugin without vorn/poll is never asked.
  EXPECT_FALSE(std::filesystem::exists(host_.InstanceDir(kSecondId) + "/polls.jsonl"));

  // The second round asks with 10:00:04Z, gets nothing, forwards nothing and logs no second
  // "forwarded" line.
  Poll();  // nothing after the new watermark
  EXPECT_EQ(Polls(kFirstId), (std::vector<std::string>{kMark, "2026-03-01T10:00:04Z"}));
  EXPECT_EQ(mw_.Forwarded().size(), 2u);
  EXPECT_EQ(Mark(kFirstId), "2026-03-01T10:00:04Z");
  EXPECT_EQ(logs_.CountContaining("forwarded"), 1u);
}

// Events arrive in list order E1 (10:00:01), E2 (10:00:03), E3 (10:00:02); refusing E2 leaves the
// watermark at E1, so the next poll asks again from 10:00:01 and, once nothing is refused, ends at
// 10:00:03, the latest of E2 and E3 rather than the last one sent.
TEST_F(EventsTest, ARefusedEventHoldsTheWatermarkBackAndIsAskedForAgain) {
  Sync({Watcher(kFirstId, "watch")});
  saveInstanceWatermark(host_.state_dir(), kFirstId, kMark);
  Holds(kFirstId, {Ev("E1", "2026-03-01T10:00:01Z"), Ev("E2", "2026-03-01T10:00:03Z"),
                   Ev("E3", "2026-03-01T10:00:02Z")});
  // The double answers E2's connector_event with a refusal.
  mw_.RefuseEvents({"E2"});
  Poll();
  // The walk stops at the refusal: E3 is not sent this time.
  EXPECT_EQ(mw_.Sent("connector_event").size(), 2u);
  EXPECT_EQ(mw_.Forwarded(), (std::vector<std::string>{"E1"}));
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "plugin watch: report E2: data.cmd.connector_event: event E2 refused",
                          "plugin watch: 1 request(s) forwarded"}));
  // E1 was accepted before the refusal, so the watermark moves only that far.
  EXPECT_EQ(Mark(kFirstId), "2026-03-01T10:00:01Z");

  mw_.RefuseEvents({});
  Poll();
  EXPECT_EQ(Polls(kFirstId), (std::vector<std::string>{kMark, "2026-03-01T10:00:01Z"}));
  EXPECT_EQ(mw_.Forwarded(), (std::vector<std::string>{"E1", "E2", "E3"}));
  EXPECT_EQ(Mark(kFirstId), "2026-03-01T10:00:03Z");
}

// A plugin writing times with an offset moves the watermark as the instants
// say: compared as text, "09:00-05:00" would sort before "12:00Z" and the
// watermark would stay put while the event came back at every poll.
TEST_F(EventsTest, OffsetsAreComparedAsInstantsAndTheSinceGoesBackAsWritten) {
  // Worked instants: the watermark 15:00+03:00 is 12:00Z and the event's 09:00-05:00 is 14:00Z, so
  // the event is newer and forwarded.
  Sync({Watcher(kFirstId, "watch")});
  saveInstanceWatermark(host_.state_dir(), kFirstId, "2026-03-01T15:00:00+03:00");  // 12:00Z
  Holds(kFirstId, json::array({Ev("E1", "2026-03-01T09:00:00-05:00")}));           // 14:00Z
  Poll();
  // The plugin gets the since text exactly as it was saved, offset included.
  EXPECT_EQ(Polls(kFirstId), (std::vector<std::string>{"2026-03-01T15:00:00+03:00"}));
  EXPECT_EQ(mw_.Forwarded(), (std::vector<std::string>{"E1"}));
  // After forwarding, the watermark is stored in UTC as the event's instant.
  EXPECT_EQ(Mark(kFirstId), "2026-03-01T14:00:00Z");
  // The second poll asks from 14:00Z and the same event is not forwarded again.
  Poll();
  EXPECT_EQ(mw_.Forwarded().size(), 1u);
}

// The hint limits the first round to the second instance; the unhinted round polls both enabled
// ones, and the disabled third is never polled.
TEST_F(EventsTest, PollsOnlyTheHintedEnabledInstances) {
  config::PluginInstance off = Watcher(kThirdId, "off");
  off.enabled = false;
  Sync({Watcher(kFirstId, "one"), Watcher(kSecondId, "two"), off});
  const std::set<std::string> only = {kSecondId};
  Poll(&only);
  EXPECT_TRUE(Polls(kFirstId).empty());
  EXPECT_EQ(Polls(kSecondId).size(), 1u);
  Poll();
  EXPECT_EQ(Polls(kFirstId).size(), 1u);
  EXPECT_EQ(Polls(kSecondId).size(), 2u);
  EXPECT_TRUE(Polls(kThirdId).empty());
  // Without a manager nothing happens at all.
  pollPluginEvents(base::Context::Background(), mw_, nullptr, cfg_, host_.state_dir(), "t", "v", nullptr);
  EXPECT_EQ(Polls(kFirstId).size(), 1u);
}

// The first instance answers with an object whose events field is a string; the second's watermark
// path is a symlink to another state file, which the reader refuses, so that instance is skipped
// even though it holds an event that would move its watermark.
TEST_F(EventsTest, AFailedPollOrAnUnreadableWatermarkLeavesTheWatermarkAlone) {
  Sync({Watcher(kFirstId, "one"), Watcher(kSecondId, "two")});
  saveInstanceWatermark(host_.state_dir(), kFirstId, kMark);
  Holds(kFirstId, {{"events", "not a list"}});
  // The second instance's watermark is something it may not be read through.
  const std::string second = instanceWatermarkPath(host_.state_dir(), kSecondId);
  std::filesystem::remove(second);
  std::filesystem::create_symlink(host_.state_dir() + "/instances/uids.json", second);
  Holds(kSecondId, json::array({Ev("E1", "2099-01-01T00:00:00Z")}));
  Poll();
  EXPECT_EQ(Mark(kFirstId), kMark);
  const std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "plugin one: poll failed: events is string, not a list");
  EXPECT_TRUE(logged[1].starts_with("plugin two: read watermark: ")) << logged[1];
  EXPECT_TRUE(logged[1].ends_with(" (not polled this round)")) << logged[1];
  EXPECT_TRUE(Polls(kSecondId).empty());
  EXPECT_TRUE(mw_.Forwarded().empty());
  // The refused symlink is left in place, not replaced by a new watermark file.
  EXPECT_TRUE(std::filesystem::is_symlink(second));
}

}  // namespace
}  // namespace pluginhost

/*
 * Tests for the plugin Instance supervisor and the decoders and log ring it uses. Each
 * InstanceTest runs a Python fixture through Starter, drives it with Start, Call and CallTool,
 * reads it back through State, Info, Tools and Log, and ends it with Stop. Config gives every such
 * test one InstanceConfig with short backoffs, so retry timing shows within seconds. LogCapture
 * takes over the process log sink while it lives, so a test can search the connector's messages
 * for kEscapedLog. The DecodeInitialize, DecodeToolList and LogRing tests run without starting any
 * process.
 */
#include "plugin/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "base/log.h"
#include "support/temp_dir.h"
#include "unit/plugin/runtime_util.h"

namespace plugin {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::Children;
using testing::Eventually;
using testing::Gone;
using testing::OpenFds;
using testing::PidsIn;

// Backoff starts at 100 ms and is capped at 400 ms, so a doubling schedule runs 100, 200, 400, 400
// and so on. Tests change fields on the returned copy before they build an Instance.
InstanceConfig Config(const std::string& fixture, std::vector<std::string> args = {}) {
  InstanceConfig cfg;
  // The guid and slug come back in the "initialized_with" reply checked below. The slug also
  // appears in messages such as "instance echo is not running" and in kEscapedLog.
  cfg.guid = "01HZX5QJ7M9T2K4B";
  cfg.slug = "echo";
  cfg.spec = testing::PythonSpec(fixture, std::move(args));
  cfg.start_backoff = milliseconds(100);
  cfg.max_backoff = milliseconds(400);
  // Ten seconds bounds the handshake and each call when the caller's context has no shorter
  // deadline. Several tests lower it to 2 s to reach the timeout path sooner.
  cfg.call_timeout = std::chrono::seconds(10);
  return cfg;
}

class InstanceTest : public testing::NothingLeftTest {};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink lambda appends under mu_, because lines may be written from the instance's threads
  // while the test calls Text.
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // Clears the sink, so the lambda capturing this is not reached through the sink once the object
  // is destroyed.
  ~LogCapture() { base::SetLogSink(nullptr); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Mutable so that the const Text can still lock it.
  mutable std::mutex mu_;
  std::string text_;
};

// Tests compare this text with the captured log. It must appear when a plugin without its own uid
// leaves a process behind, and must be absent when the plugin has its own user.
constexpr std::string_view kEscapedLog =
    "plugin echo: a process it started left its process group and still holds its output; it "
    "keeps running, since this plugin has no user of its own to end it with";

// Checks that Defaults sets 1 s, 120 s and 30 s, and that every listed Status has non-empty text.
TEST(InstanceConfigTest, Defaults) {
  InstanceConfig cfg;
  cfg.Defaults();
  EXPECT_EQ(cfg.start_backoff, std::chrono::seconds(1));
  EXPECT_EQ(cfg.max_backoff, std::chrono::seconds(120));
  EXPECT_EQ(cfg.call_timeout, std::chrono::seconds(30));
  for (Status s : {Status::kStopped, Status::kStarting, Status::kRunning, Status::kBackoff,
                   Status::kNoIsolation}) {
    EXPECT_FALSE(StatusText(s).empty());
  }
  EXPECT_EQ(StatusText(Status::kNoIsolation), "no-isolation");
}

TEST_F(InstanceTest, HandshakeToolsAndCalls) {
  // The Instance is built with a default Starter and nullptr as its second argument. It reports
  // kStopped until Start is called.
  Instance inst(Starter{}, nullptr, Config("echo.py"));
  EXPECT_EQ(inst.State().status, Status::kStopped);
  ASSERT_TRUE(inst.Start(base::Context::Background()));
  const State state = inst.State();
  EXPECT_EQ(state.status, Status::kRunning);
  // The echo fixture lists three tools, matching the three entries in Tools() below.
  EXPECT_EQ(state.tools, 3);
  EXPECT_EQ(state.restarts, 0);
  EXPECT_EQ(state.last_error, "");

  const ServerInfo info = inst.Info();
  EXPECT_EQ(info.name, "fixture");
  EXPECT_EQ(info.version, "1.0.0");
  EXPECT_EQ(info.host_api, 2);
  EXPECT_TRUE(info.polls);
  EXPECT_TRUE(info.checks);  // a null capability counts
  EXPECT_FALSE(info.replies);

  const std::vector<Tool> tools = inst.Tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_EQ(tools[0].description, "Echoes its arguments");
  EXPECT_EQ(tools[0].input_schema, json({{"type", "object"}}));
  EXPECT_TRUE(tools[0].read_only);
  EXPECT_FALSE(tools[0].vision);
  EXPECT_TRUE(tools[1].read_only && tools[1].vision);
  EXPECT_FALSE(tools[2].read_only || tools[2].vision);

  // The fixture's reply to "initialized_with" carries the initialize parameters the connector
  // sent: protocol version, client name, and this instance's guid and slug.
  auto hello = inst.Call(base::Context::Background(), "initialized_with", nullptr);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(*hello, json({{"protocolVersion", "2026-01-01"},
                          {"clientInfo", {{"name", "vorn-connector"}}},
                          {"instance", {{"guid", "01HZX5QJ7M9T2K4B"}, {"slug", "echo"}}}}));
  auto echoed = inst.CallTool(base::Context::Background(), "echo", {{"q", "x"}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, json({{"echo", {{"q", "x"}}}}));
  // A tool error is returned as a failed result carrying the plugin's message, not as a JSON
  // value.
  auto failed = inst.CallTool(base::Context::Background(), "fail", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the tool failed");

  // The caller's shorter deadline wins over the instance's limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(100));
  // The sleep asks for 2000 ms against the caller's 100 ms deadline, so the call ends well before
  // the 10 s call_timeout.
  auto slow = inst.CallTool(ctx, "sleep", {{"ms", 2000}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");

  inst.Stop();
  EXPECT_EQ(inst.State().status, Status::kStopped);
  auto after = inst.CallTool(base::Context::Background(), "echo", json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "instance echo is not running");
  // Waiting 300 ms outlasts the 100 ms start_backoff, so an unwanted restart after Stop would show
  // in restarts or status.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(inst.State().restarts, 0);
  EXPECT_EQ(inst.State().status, Status::kStopped);
}

// The caller's context has no deadline here, so only call_timeout can end the 20 s sleep.
TEST_F(InstanceTest, InstanceLimitBoundsACall) {
  InstanceConfig cfg = Config("echo.py");
  // Long enough for the handshake on a busy machine, short against the call.
  cfg.call_timeout = std::chrono::seconds(2);
  Instance inst(Starter{}, nullptr, cfg);
  ASSERT_TRUE(inst.Start(base::Context::Background()));
  auto slow = inst.CallTool(base::Context::Background(), "sleep", {{"ms", 20000}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
}

// silent.py never answers initialize, so its error ends with the last line it wrote to standard
// error. hostapi3.py answers with a host API this connector does not speak.
TEST_F(InstanceTest, HandshakeFailures) {
  const struct {
    const char* fixture;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"silent.py", {},
       "initialize: context deadline exceeded (plugin said: warming up, please wait)"},
      {"hostapi3.py", {}, "plugin needs host API 3, this connector speaks 2 — update the connector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    InstanceConfig cfg = Config(c.fixture, c.args);
    cfg.call_timeout = std::chrono::seconds(2);  // Python's start-up on a busy machine
    // A 60 s start backoff keeps any retry from beginning while the state and the child list are
    // checked.
    cfg.start_backoff = std::chrono::seconds(60);
    Instance inst(Starter{}, nullptr, cfg);
    auto started = inst.Start(base::Context::Background());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
    // A failed Start leaves the instance in backoff, not stopped, and last_error holds the same
    // message Start returned.
    EXPECT_EQ(inst.State().status, Status::kBackoff);
    EXPECT_EQ(inst.State().last_error, c.want);
    EXPECT_TRUE(Children().empty());  // the failed attempt stopped its process
    inst.Stop();
  }
}

// A null capability counts as present, so in the first case vorn/poll and vorn/reply set polls and
// replies while "other" is ignored, giving "n v 2 1 1 0". Missing fields, or a null result, decode
// to empty strings and zeros instead of an error.
TEST(HandshakeTest, DecodeInitialize) {
  const struct {
    const char* result;
    std::string want;  // "name version api polls replies checks" or the error
  } cases[] = {
      {R"({"protocolVersion":"x","hostApi":2,"serverInfo":{"name":"n","version":"v"},
           "capabilities":{"vorn/poll":{},"vorn/reply":null,"other":{"a":1}}})",
       "n v 2 1 1 0"},
      {R"({"serverInfo":{"name":"n"}})", "n  0 0 0 0"},
      {"null", "  0 0 0 0"},
      {R"({"capabilities":{"vorn/check":{}}})", "  0 0 0 1"},
      {R"({"capabilities":{"vorn/poll":true}})",
       "capability \"vorn/poll\" is neither an object nor null"},
      {R"({"hostApi":2.5})", "hostApi is not an integer"},
      {R"({"hostApi":"2"})", "hostApi is not an integer"},
      {R"({"serverInfo":[]})", "serverInfo is not an object"},
      {R"({"serverInfo":{"name":1}})", "name is not a string"},
      {R"({"protocolVersion":1})", "protocolVersion is not a string"},
      {R"("hello")", "result is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto info = DecodeInitialize(json::parse(c.result));
    // The {:d} format prints each bool as 1 or 0, so a whole decoded result fits in one string to
    // compare.
    const std::string got =
        info ? fmt::format("{} {} {} {:d} {:d} {:d}", info->name, info->version, info->host_api,
                           info->polls, info->replies, info->checks)
             : info.error().message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(HandshakeTest, DecodeToolList) {
  // Entries with no description, schema or annotations, and even a null entry, decode to default
  // Tools. The null entry gives an empty name.
  auto tools = DecodeToolList(json::parse(R"({"tools":[
      {"name":"a","description":"d","inputSchema":{"type":"object"},
       "annotations":{"readOnlyHint":true,"visionHint":false}},
      {"name":"b","annotations":null}, null]})"));
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_TRUE((*tools)[0].read_only);
  EXPECT_EQ((*tools)[1].input_schema, nullptr);
  EXPECT_EQ((*tools)[2].name, "");
  // Errors inside an entry are prefixed with its index, as in "tool 1:", while a non-list tools
  // field has no prefix.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"tools":{}})", "tools is not a list"},
           {R"({"tools":[{"name":"a"},7]})", "tool 1: tool is not an object"},
           {R"({"tools":[{"annotations":{"readOnlyHint":1}}]})",
            "tool 0: readOnlyHint is not a boolean"},
       }) {
    auto bad = DecodeToolList(json::parse(text));
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), want);
  }
}

// Failing handshakes are retried after 100, 200, 400, 400 ms (the test's
// durations for 1, 2, 4 ... 120 s), and every retry counts.
TEST_F(InstanceTest, RetriesFailedStartsWithDoublingDelays) {
  // hostapi3.py fails every handshake, so Start fails and each later attempt adds one to restarts.
  Instance inst(Starter{}, nullptr, Config("hostapi3.py"));
  ASSERT_FALSE(inst.Start(base::Context::Background()));
  std::vector<base::Duration> delays;
  ASSERT_TRUE(Eventually([&] {
    const State s = inst.State();
    // Adds at most one sample per poll, taking the current backoff while restarts is ahead of the
    // samples collected so far.
    if (delays.size() < static_cast<std::size_t>(s.restarts)) delays.push_back(s.backoff);
    return delays.size() >= 5;
  }, std::chrono::seconds(20)));
  inst.Stop();
  // Doubling from start_backoff and capping at max_backoff gives 100, 200, 400, then 800 cut to
  // 400.
  const std::vector<base::Duration> want = {milliseconds(100), milliseconds(200), milliseconds(400),
                                            milliseconds(400), milliseconds(400)};
  EXPECT_EQ(delays, want);
  EXPECT_EQ(inst.State().status, Status::kStopped);
}

// A plugin that reaches running and then exits is restarted after the first
// delay every time; the status shows why in between.
TEST_F(InstanceTest, RestartsAPluginThatExits) {
  Instance inst(Starter{}, nullptr, Config("crasher.py", {"0"}));
  ASSERT_TRUE(inst.Start(base::Context::Background()));
  bool saw_backoff = false;
  ASSERT_TRUE(Eventually([&] {
    const State s = inst.State();
    if (s.status == Status::kBackoff) {
      saw_backoff = true;
      EXPECT_EQ(s.last_error, "plugin closed the channel");
    }
    // Backoff is zero before the first restart. After that it stays at start_backoff, because each
    // run reached running, unlike the doubling after failed handshakes.
    EXPECT_EQ(s.backoff, s.restarts == 0 ? base::Duration{} : milliseconds(100));
    return s.restarts >= 3;
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(saw_backoff);
  inst.Stop();
}

TEST_F(InstanceTest, StopDuringAnAttempt) {
  InstanceConfig cfg = Config("silent.py");
  cfg.call_timeout = std::chrono::seconds(30);
  Instance inst(Starter{}, nullptr, cfg);
  // Start runs on another thread, because against silent.py it blocks inside the handshake for up
  // to the 30 s call_timeout.
  auto started = std::async(std::launch::async, [&] { return inst.Start(base::Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return !inst.Log().empty(); }));  // the plugin is up
  // The plugin is up but has not answered, so the instance is still kStarting when Stop is called.
  EXPECT_EQ(inst.State().status, Status::kStarting);
  inst.Stop();
  // Stop makes the blocked Start return a failure. The instance stays stopped, with no restart and
  // no child process left.
  auto first = started.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(inst.State().status, Status::kStopped);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(inst.State().status, Status::kStopped);
  EXPECT_EQ(inst.State().restarts, 0);
  EXPECT_TRUE(Children().empty());
}

// A second Stop that overlaps the first returns only once the first has
// ended the plugin, its child reaped. Here the first one takes a while: a
// process that escaped the plugin floods its standard error, and the rest of
// it is drained for a bounded time after the child is gone.
TEST_F(InstanceTest, OverlappingStopsBothWaitForTheEnd) {
  testing_support::TempDir dir;
  const std::string pids = dir.File("pids");
  LogCapture log;
  Instance inst(Starter{}, nullptr, Config("escaper.py", {"stay", pids}));
  ASSERT_TRUE(inst.Start(base::Context::Background()));
  // The escaper fixture writes the pid of the process it left behind into this file, one pid per
  // run.
  ASSERT_TRUE(Eventually([&] { return PidsIn(pids).size() == 1; }));
  auto first = std::async(std::launch::async, [&] { inst.Stop(); });
  // The first Stop has taken the run once the status shows it.
  ASSERT_TRUE(Eventually([&] { return inst.State().status == Status::kStopped; }));
  inst.Stop();
  // The second Stop returned only after the first ended the plugin, so the first should be
  // finished within this short wait.
  EXPECT_EQ(first.wait_for(milliseconds(100)), std::future_status::ready);
  EXPECT_TRUE(Children().empty());
  EXPECT_NE(log.Text().find(kEscapedLog), std::string::npos) << log.Text();
  first.get();
  EXPECT_TRUE(Eventually([&] { return Gone(PidsIn(pids)[0]); }));
}

// A plugin that exits leaving a process in a session of its own, writing to
// its standard error without pause: the plugin's end does not wait for that
// writer, and the writer dies of the closed pipe afterwards.
TEST_F(InstanceTest, AFloodingEscapedChildDoesNotHoldTheEnd) {
  testing_support::TempDir dir;
  const std::string pids = dir.File("pids");
  InstanceConfig cfg = Config("escaper.py", {"flood", pids});
  cfg.start_backoff = std::chrono::seconds(60);  // one attempt
  LogCapture log;
  Instance inst(Starter{}, nullptr, cfg);
  const auto begin = base::Clock::now();
  auto started = inst.Start(base::Context::Background());
  ASSERT_FALSE(started);
  // Only the prefix is checked; the message may carry more text after it.
  EXPECT_TRUE(started.error().message().starts_with("initialize: plugin closed the channel"))
      << started.error().message();
  inst.Stop();
  // Bounded by the drain after the plugin's exit, not by the writer.
  EXPECT_LT(base::Clock::now() - begin, std::chrono::seconds(15));
  EXPECT_NE(log.Text().find(kEscapedLog), std::string::npos) << log.Text();
  // Exactly one pid confirms that a single attempt ran under the 60 s backoff.
  ASSERT_EQ(PidsIn(pids).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return Gone(PidsIn(pids)[0]); }));
}

// A plugin that reaches running and then exits, leaving a quiet process in a
// session of its own that holds its standard output: the channel ends with
// the plugin, and the plugin is restarted. Under a user of its own, the
// process left behind ends with the plugin; without one, the connector says
// that it escaped.
TEST_F(InstanceTest, AnEscapedChildHoldingTheOutputDoesNotKeepAPluginRunning) {
  const struct {
    const char* name;
    bool own_user;
  } cases[] = {{"no user of its own", false}, {"a user of its own", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Privilege priv = DetectPrivilege();
    // This case needs a process that can switch a child's uid. Without that it is skipped.
    if (c.own_user && !priv.can_switch_uid) continue;  // see RunsIsolatedUnderItsOwnUser
    testing_support::TempDir dir;
    // Opened up so a plugin running under another uid can write the pids file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // for the plugin's user
    const std::string pids = dir.File("pids");
    InstanceConfig cfg = Config("escaper.py", {"quiet", pids});
    // The plugin runs with the test's plugin uid as both its uid and gid.
    if (c.own_user) cfg.spec.uid = cfg.spec.gid = testing::PluginUid();
    LogCapture log;
    Instance inst(Starter{priv}, nullptr, cfg);
    ASSERT_TRUE(inst.Start(base::Context::Background()));
    bool saw_backoff = false;
    EXPECT_TRUE(Eventually([&] {
      const State s = inst.State();
      if (s.status == Status::kBackoff) {
        saw_backoff = true;
        EXPECT_EQ(s.last_error, "plugin closed the channel");
      }
      // Two restarts and at least two pids show that each new run left its own process behind and
      // was still restarted.
      return s.restarts >= 2 && PidsIn(pids).size() >= 2;
    }));
    EXPECT_TRUE(saw_backoff);
    inst.Stop();
    // The escape message is logged only when the plugin has no user of its own.
    EXPECT_EQ(log.Text().find(kEscapedLog) != std::string::npos, !c.own_user) << log.Text();
    for (pid_t pid : PidsIn(pids)) {
      if (c.own_user) {
        EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << pid;
      } else {
        // Without its own user the left-behind process keeps running, so the test kills it itself.
        EXPECT_FALSE(Gone(pid)) << pid;
        ::kill(pid, SIGKILL);
      }
    }
  }
}

TEST_F(InstanceTest, EndOfTheStartContextEndsSupervision) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Instance inst(Starter{}, nullptr, Config("echo.py"));
  ASSERT_TRUE(inst.Start(ctx));
  // Cancelling the context given to Start stops supervision. No restart follows within 300 ms,
  // three times the start backoff.
  cancel();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(inst.State().restarts, 0);
  inst.Stop();
}

TEST_F(InstanceTest, RefusedIsolationIsFinal) {
  InstanceConfig cfg = Config("echo.py");
  // Requesting uid and gid 61000 needs a switch that a Privilege with can_switch_uid false
  // refuses.
  cfg.spec.uid = cfg.spec.gid = 61000;
  Instance inst(Starter{Privilege{false, ""}}, nullptr, cfg);
  auto started = inst.Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(kCannotIsolate));
  EXPECT_EQ(started.error().message(),
            "cannot run plugins isolated: this process cannot change a child's user");
  // After 300 ms restarts is still zero and the status stays kNoIsolation, so this refusal is not
  // retried the way a handshake failure is.
  std::this_thread::sleep_for(milliseconds(300));
  const State s = inst.State();
  EXPECT_EQ(s.status, Status::kNoIsolation);
  EXPECT_EQ(s.last_error, started.error().message());
  EXPECT_EQ(s.restarts, 0);
}

// Standard error is drained whatever the plugin writes: the flood does not
// block its handshake, and the ring keeps the newest 200 lines.
TEST_F(InstanceTest, DrainsAStandardErrorFlood) {
  Instance inst(Starter{}, nullptr, Config("stderr_flood.py"));
  ASSERT_TRUE(inst.Start(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return !inst.Log().empty() && inst.Log().back().text == "line 299"; }));
  const std::vector<LogLine> lines = inst.Log();
  ASSERT_EQ(lines.size(), LogRing::kMaxLines);
  EXPECT_EQ(lines.front().text, "line 102");
  EXPECT_EQ(lines[197].text, "line 299");
  EXPECT_EQ(lines[198].text, std::string(LogRing::kMaxLineBytes, 'M'));
  EXPECT_EQ(lines[199].text, "line 299");
  inst.Stop();
}

TEST(LogRingTest, KeepsTheNewest200Lines) {
  LogRing ring;
  EXPECT_EQ(ring.Last(), "");
  for (int i = 1; i <= 201; ++i) ring.Add("line " + std::to_string(i));
  const auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "line 2");
  EXPECT_EQ(ring.Last(), "line 201");
  // Timestamps never decrease from the oldest line to the newest.
  EXPECT_LE(lines.front().at, lines.back().at);
  const json j = LogLineJSON(lines.back());
  EXPECT_EQ(j["text"], "line 201");
  // The "at" field is written as a string ending in Z.
  EXPECT_TRUE(j["at"].get<std::string>().ends_with("Z"));
}

TEST(LogRingTest, DrainStripsCarriageReturnsAndSkipsEmptyLines) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Trailing carriage returns are stripped and lines left empty are dropped: "one\r\r\n" gives
  // "one", "\n" and "\r\r\n" give nothing, and the unterminated last line still counts with its
  // "\r" removed.
  const std::string input = "one\r\r\n\n\r\r\ntwo\nlast without feed\r";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  LogRing ring;
  // A default stop_token can never be stopped, so Drain returns only at end of input. That is why
  // the write end is closed first.
  ring.Drain(p[0], std::stop_token());
  ::close(p[0]);
  std::vector<std::string> texts;
  for (const auto& line : ring.Lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "last without feed"}));
}

}  // namespace
}  // namespace plugin

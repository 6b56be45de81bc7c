/*
 * Tests of MCPSurface, which answers mcp/list and mcp/call for the plugin instances the manager
 * runs. Handle answers synchronously. Start answers mcp/call through a reply callback and hands
 * work to a defer callback when the request will not fit the plugin's pipe. Calls that reach a
 * plugin are recorded for TakeCalls, which keeps the newest 500 and empties the list. A
 * per-connection limit counts calls in whole clock minutes, read from a clock each test can move.
 */
#include "pluginhost/surface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "host_fixture.h"

namespace pluginhost {
namespace {

using pluginhost_test::HostFixture;
using pluginhost_test::kFirstId;
using pluginhost_test::kSecondId;

class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pluginhost_test::CanIsolate())
      GTEST_SKIP() << "needs root or CAP_SETUID, CAP_SETGID and CAP_CHOWN";
    // Three connections: first and second run the fixture plugin, while broken asks for version
    // 9.9.9. broken is expected to fail yet still be listed.
    config::Config cfg;
    config::PluginInstance broken = HostFixture::Entry(kSecondId, "broken");
    broken.version = "9.9.9";
    cfg.plugins = {HostFixture::Entry(kFirstId, "first"), broken,
                   HostFixture::Entry("01HZX3K4M5N6P7QA", "second")};
    host_.manager().Sync(cfg);
  }

  base::Result<nlohmann::json> Call(nlohmann::json params) {
    return surface_.Handle(base::Context::Background(), "mcp/call", params);
  }

  HostFixture host_;
  // The clock sits exactly on a whole minute, so a test knows how many seconds remain in the
  // current rate window. The surface reads it through the lambda on every call.
  base::SysTime now_ = base::SysTime(std::chrono::minutes(29'000'000));  // a whole minute
  // Declared after host_ and now_, which it uses, so both are constructed first.
  MCPSurface surface_{host_.manager(), kCallsPerMinute, [this] { return now_; }};
};

TEST_F(SurfaceTest, ListNamesEveryConnectionAndTheToolsOfRunningOnes) {
  const nlohmann::json listed =
      surface_.Handle(base::Context::Background(), "mcp/list", nullptr).value();
  const nlohmann::json& instances = listed.at("instances");
  // The expected order is broken, first, second, which is not the configuration order. A failed
  // instance lists no tools but keeps its last error.
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0]["slug"], "broken");
  EXPECT_EQ(instances[0]["status"], "failed");
  EXPECT_NE(instances[0]["last_error"].get<std::string>().find("9.9.9"), std::string::npos);
  EXPECT_EQ(instances[0]["tools"], nlohmann::json::array());
  EXPECT_EQ(instances[1]["slug"], "first");
  EXPECT_EQ(instances[2]["slug"], "second");
  const nlohmann::json& first = instances[1];
  EXPECT_EQ(first, (nlohmann::json{{"instance", kFirstId},
                                   {"slug", "first"},
                                   {"alias", ""},
                                   {"plugin", "hosted"},
                                   {"version", "1.0.0"},
                                   {"status", "running"},
                                   {"dev_project", ""},
                                   {"last_error", ""},
                                   {"tools", first["tools"]}}));
  // Each tool entry carries name, description, inputSchema, read_only and vision, and a tool
  // without a schema shows null.
  ASSERT_EQ(first["tools"].size(), 6u);
  EXPECT_EQ(first["tools"][1], (nlohmann::json{{"name", "look"},
                                               {"description", "Looks at a picture"},
                                               {"inputSchema", {{"type", "object"}}},
                                               {"read_only", true},
                                               {"vision", true}}));
  EXPECT_EQ(first["tools"][3]["inputSchema"], nullptr);
  EXPECT_EQ(first["tools"][2]["read_only"], false);
}

TEST_F(SurfaceTest, CallsPassArgumentsAsTheyCameAndAreRecorded) {
  // arguments reach the tool as sent. When absent they arrive as an empty object; an explicit null
  // and arrays pass through unchanged.
  const struct {
    nlohmann::json params;
    nlohmann::json echoed;
  } cases[] = {
      {{{"slug", "first"}, {"tool", "echo"}, {"call_id", "c1"}}, nlohmann::json::object()},
      {{{"slug", "first"}, {"tool", "echo"}, {"arguments", {1, 2}}, {"call_id", "c2"}}, {1, 2}},
      {{{"slug", "first"}, {"tool", "echo"}, {"arguments", nullptr}, {"call_id", "c3"}}, nullptr},
      {{{"slug", "first"}, {"tool", "echo"}, {"arguments", {{"q", "x"}}}, {"call_id", "c4"}},
       {{"q", "x"}}},
  };
  for (const auto& c : cases) {
    auto got = Call(c.params);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["echo"], c.echoed);
  }
  auto failed = Call({{"slug", "first"}, {"tool", "fail"}, {"call_id", "c5"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the tool failed");

  // Five calls reached the plugin, including the failing one, so there are five records in call
  // order, and the failed one keeps its error.
  const std::vector<CallRecord> calls = surface_.TakeCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].call_id, "c1");
  EXPECT_EQ(calls[4].error, "the tool failed");
  const nlohmann::json ok = ToJSON(calls[0]);
  EXPECT_EQ(ok["instance"], "first");
  EXPECT_EQ(ok["tool"], "echo");
  // at is the fixed clock formatted as UTC; error appears in the JSON only when the call failed.
  EXPECT_EQ(ok["at"], "2025-02-19T21:20:00Z");
  EXPECT_TRUE(ok["duration_ms"].is_number_integer());
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_EQ(ToJSON(calls[4])["error"], "the tool failed");
  // A second TakeCalls finds nothing, because the first took every record.
  EXPECT_TRUE(surface_.TakeCalls().empty());
}

TEST_F(SurfaceTest, RefusalsNameTheirReason) {
  const struct {
    std::string method;
    nlohmann::json params;
    std::string want;
  } cases[] = {
      {"mcp/other", {}, "connector does not answer \"mcp/other\""},
      {"mcp/call", {1, 2}, "bad call: the call is array, not an object"},
      {"mcp/call", {{"slug", 5}}, "bad call: slug must be a text, not number"},
      {"mcp/call",
       {{"slug", "first"}, {"read_only_only", "yes"}},
       "bad call: read_only_only must be true or false, not string"},
      {"mcp/call",
       {{"slug", "nobody"}, {"tool", "echo"}},
       "no connection named \"nobody\" is running here"},
      {"mcp/call",
       {{"slug", "broken"}, {"tool", "echo"}},
       "no connection named \"broken\" is running here"},
      {"mcp/call",
       {{"slug", "first"}, {"tool", "write"}, {"read_only_only", true}},
       "write is not a read-only tool and this stage may only read"},
      {"mcp/call",
       {{"slug", "first"}, {"tool", "nosuch"}, {"read_only_only", true}},
       "nosuch is not a read-only tool and this stage may only read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = surface_.Handle(base::Context::Background(), c.method, c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // echo is read-only, so it passes the same gate.
  auto read_only = Call({{"slug", "first"}, {"tool", "echo"}, {"read_only_only", true}});
  EXPECT_TRUE(read_only) << read_only.error().message();
  // Only calls that reached the plugin are recorded.
  EXPECT_EQ(surface_.TakeCalls().size(), 1u);
}

// Started on the thread that reads the calls, a call is answered as Handle
// answers it, through the reply; one whose request the plugin's pipe cannot
// take whole goes to the deferred work. Other methods are left to Handle.
TEST_F(SurfaceTest, StartedCallsAnswerAsHandledOnes) {
  // s2's 8192-byte argument makes the only request Start is expected to hand to defer.
  const std::string big(8192, 'b');
  const nlohmann::json cases[] = {
      {{"slug", "first"}, {"tool", "echo"}, {"arguments", {1, 2}}, {"call_id", "s1"}},
      {{"slug", "first"}, {"tool", "echo"}, {"arguments", {{"q", big}}}, {"call_id", "s2"}},
      {{"slug", "first"}, {"tool", "fail"}, {"call_id", "s3"}},
      {{"slug", "nobody"}, {"tool", "echo"}},
      {{"slug", 5}},
  };
  int deferrals = 0;
  for (const auto& params : cases) {
    SCOPED_TRACE(params.dump().substr(0, 80));
    // Each case gets its own promise and thread. reply fulfils the promise from whichever thread
    // answers, and a deferred thread is joined before Handle repeats the call.
    std::promise<base::Result<nlohmann::json>> replied;
    std::thread deferred;
    const MCPSurface::Reply reply = [&](base::Result<nlohmann::json> got) {
      replied.set_value(std::move(got));
    };
    const MCPSurface::Defer defer = [&](std::function<void()> work) {
      ++deferrals;
      deferred = std::thread(std::move(work));
    };
    ASSERT_TRUE(surface_.Start(base::Context::Background(), "mcp/call", params, reply, defer));
    auto future = replied.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto started = future.get();
    if (deferred.joinable()) deferred.join();
    const auto handled = Call(params);
    // The same params through Handle must give the same outcome, with the same value or the same
    // error text.
    ASSERT_EQ(static_cast<bool>(started), static_cast<bool>(handled));
    if (started) {
      EXPECT_EQ(*started, *handled);
    } else {
      EXPECT_EQ(started.error().message(), handled.error().message());
    }
  }
  EXPECT_EQ(deferrals, 1) << "only the call too large for the pipe";
  const std::vector<CallRecord> calls = surface_.TakeCalls();
  // s1, s2 and s3 each reached the plugin twice, started then handled, giving records s1, s1, s2,
  // s2, s3, s3. So calls[4] is the started s3 and carries its error, and the two bad calls add
  // none.
  ASSERT_EQ(calls.size(), 6u) << "each call that reached the plugin, started and handled";
  EXPECT_EQ(calls[0].call_id, "s1");
  EXPECT_EQ(calls[2].call_id, "s2");
  EXPECT_EQ(calls[4].error, "the tool failed");
  // Start returns false for any other method without calling reply or defer, leaving that method
  // to Handle.
  EXPECT_FALSE(surface_.Start(base::Context::Background(), "mcp/list", nullptr,
                              [](base::Result<nlohmann::json>) { ADD_FAILURE(); },
                              [](std::function<void()>) { ADD_FAILURE(); }));
}

// 120 calls of one connection per whole clock minute; refusals of the
// read-only rule count, refusals of the gate do not; other connections and
// the next minute are not affected.
TEST_F(SurfaceTest, EachConnectionGets120CallsAMinute) {
  const nlohmann::json echo = {{"slug", "first"}, {"tool", "echo"}};
  // This read-only refusal still counts, so it is call 1 of the minute.
  EXPECT_FALSE(Call({{"slug", "first"}, {"tool", "write"}, {"read_only_only", true}}));
  // 59 seconds in, still inside the same whole minute.
  now_ += std::chrono::seconds(59);
  // These are calls 2 to kCallsPerMinute, which fill the window.
  for (int i = 1; i < kCallsPerMinute; ++i) {
    auto got = Call(echo);
    ASSERT_TRUE(got) << i << ": " << got.error().message();
  }
  auto refused = Call(echo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "connection \"first\" is being called more than 120 times a minute; slow down rather "
            "than dropping calls");
  // The limit is per connection: second has used none of its calls.
  EXPECT_TRUE(Call({{"slug", "second"}, {"tool", "echo"}}));
  // At 60 seconds a new minute begins, so first is answered again.
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(Call(echo));
}

TEST_F(SurfaceTest, TheNewest500CallsWaitForTheReport) {
  // Built with a limit of 0 and no clock, this surface answers all 600 calls.
  MCPSurface unlimited(host_.manager(), 0);
  for (int i = 0; i < 600; ++i) {
    auto got = unlimited.Handle(base::Context::Background(), "mcp/call",
                                {{"slug", "first"}, {"tool", "echo"}, {"call_id", std::to_string(i)}});
    ASSERT_TRUE(got) << i << ": " << got.error().message();
  }
  const std::vector<CallRecord> calls = unlimited.TakeCalls();
  // Only the newest 500 records are kept: calls 0 to 99 are dropped, so the first kept id is 100.
  ASSERT_EQ(calls.size(), 500u);
  EXPECT_EQ(calls.front().call_id, "100");
  EXPECT_EQ(calls.back().call_id, "599");
}

// Concurrent calls over two connections: every one is answered, once, with
// its own answer.
TEST_F(SurfaceTest, SixtyFourConcurrentCallsAllAnswer) {
  MCPSurface unlimited(host_.manager(), 0);
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  // Each thread writes only its own slot, so tags needs no lock, and the threads are joined before
  // it is read.
  std::vector<std::string> tags(64);
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&, i] {
      // Odd i call first and even i call second. Sleeps vary from 50 to 149 ms (i = 3 sleeps 50 +
      // 21 = 71 ms), so answers finish out of order.
      const std::string slug = i % 2 ? "first" : "second";
      auto got = unlimited.Handle(
          base::Context::Background(), "mcp/call",
          {{"slug", slug},
           {"tool", "sleep"},
           {"arguments", {{"ms", 50 + (i * 7) % 100}, {"tag", std::to_string(i)}}}});
      if (got) {
        tags[i] = (*got)["tag"];
        ++answered;
      } else {
        tags[i] = got.error().message();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 64);
  // Each slot must hold its own tag, so no answer went to another caller; an error text there
  // fails the match.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(tags[i], std::to_string(i));
  EXPECT_EQ(unlimited.TakeCalls().size(), 64u);
}

// Callers keep calling while the configuration is synced again and again
// (restarts, a connection removed and added back) and then every instance
// is stopped: each call ends, with its own answer or with an error that
// says why, and none waits past its deadline.
TEST_F(SurfaceTest, CallsDuringReloadsAndStopAllEnd) {
  MCPSurface unlimited(host_.manager(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0}, late{0};
  std::mutex mu;
  std::set<std::string> reasons;
  // jthreads join when the vector is cleared, which happens after stop is set.
  std::vector<std::jthread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        const std::string tag = std::to_string(i) + "-" + std::to_string(n);
        // Each call has a 10-second deadline, and one taking over 11 seconds counts as late.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
        const auto begin = std::chrono::steady_clock::now();
        auto got = unlimited.Handle(ctx, "mcp/call",
                                    {{"slug", i % 2 ? "first" : "second"},
                                     {"tool", "sleep"},
                                     {"arguments", {{"ms", 5}, {"tag", tag}}}});
        if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(11)) ++late;
        if (got) {
          EXPECT_EQ((*got)["tag"], tag);
          ++answered;
        } else {
          EXPECT_FALSE(got.error().message().empty());
          std::lock_guard lock(mu);
          reasons.insert(got.error().message());
          ++refused;
        }
      }
    });
  }
  config::PluginInstance first = HostFixture::Entry(kFirstId, "first");
  const config::PluginInstance second = HostFixture::Entry("01HZX3K4M5N6P7QA", "second");
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Changing first's config each round restarts it, and second is present only on even rounds,
    // so callers meet connections being restarted, removed and added back.
    first.config = {{"greeting", "round " + std::to_string(round)}};  // restarts it
    config::Config cfg;
    cfg.plugins = {first};
    if (round % 2 == 0) cfg.plugins.push_back(second);  // removed every other round
    host_.manager().Sync(cfg);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Callers keep running for 300 ms after StopAll, so some calls must meet stopped connections and
  // be refused.
  host_.manager().StopAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  callers.clear();
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0) << "no call met a stopped or removed connection";
  EXPECT_EQ(late, 0);
  std::string seen;
  for (const std::string& r : reasons) seen += r + "\n";
  RecordProperty("refusals", seen);
  // Every call that ended, answered or refused, is expected among the records, up to the cap of
  // 500.
  EXPECT_EQ(unlimited.TakeCalls().size(), std::min<std::size_t>(500, answered + refused));
}

}  // namespace
}  // namespace pluginhost

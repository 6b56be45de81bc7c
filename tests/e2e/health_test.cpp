// `connector run --health` end to end: the real binary against a real
// nats-server, the development middleware and a signed Python plugin;
// /readyz through a stop and restart of the server, and /metrics as the
// prometheus_client parser reads it, before and after work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Child;
using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

// Counts non-overlapping occurrences: each search resumes just past the previous match, so "
// ready\n" found twice in a log gives 2, and "aa" in "aaaa" also gives 2, not 3.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One scrape as the parser read it: sample name and labels to value.
struct Scrape {
  // The parser's output, expected as an array of families, each with "name", "type" and "samples",
  // every sample being [name, labels object, value]; after a failed parse this holds a discarded
  // value, which the is_array check in the first test catches.
  json families;

  // Linear search by family name, first match wins. Family names have no suffix
  // ("connector_jobs"), while their counter samples carry "_total".
  const json* Family(const std::string& name) const {
    for (const json& f : families) {
      if (f["name"] == name) return &f;
    }
    return nullptr;
  }
  // The sample's value; 0 when there is none (a counter not yet counted).
  double Value(const std::string& sample, const json& labels = json::object()) const {
    // Labels must equal the sample's whole label object, not a subset: connector_tool_calls_total
    // needs both slug and outcome given, or it reads as 0.
    for (const json& f : families) {
      for (const json& s : f["samples"]) {
        if (s[0] == sample && s[1] == labels) return s[2].get<double>();
      }
    }
    return 0;
  }
};

// SetUp starts the development middleware with pairing code K-health, writes a config naming one
// "hosted" instance with slug desk, pairs the binary with that code and installs the plugin signed
// by key_. Members are initialized in declaration order: callout_ before server_, whose config
// comes from it, and dir_ before config_, which is a path inside it.
class HealthE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-health", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    ::chmod(dir_.path().c_str(), 0755);  // plugins reach their bundle
    // Written under a temporary name and renamed over c.yaml, so the config only ever appears
    // complete.
    const std::string tmp = dir_.Write("c.yaml.new", "middleware_url: " + server_.WsUrl() +
                                                         "\nstate_dir: " + dir_.File("state") +
                                                         "\nplugins:\n"
                                                         "    - id: 01HZX3K4M5N6P7Q8\n"
                                                         "      plugin: hosted\n"
                                                         "      version: 1.0.0\n"
                                                         "      slug: desk\n");
    ASSERT_EQ(::rename(tmp.c_str(), config_.c_str()), 0);
    // A fresh loopback port for --health; the second test shows a non-loopback address is refused.
    addr_ = "127.0.0.1:" + std::to_string(testing_support::FreePort());
    // The pairing code must match the one the middleware was started with; the connector_id it
    // stores becomes cid_, the address for the tool calls below.
    auto paired = RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-health"}, Env());
    ASSERT_EQ(paired.exit_code, 0) << paired.err;
    cid_ = identity::Load(dir_.File("state")).value().connector_id;
    bundle_test::InstallHosted(dir_.File("state"), key_, scratch_, CONNECTOR_PLUGIN_FIXTURES);
  }

  // VORN_TRUSTED_KEYS carries key_'s public half, the key that signed the installed bundle.
  std::map<std::string, std::string> Env() const {
    return {{"VORN_TRUSTED_KEYS", key_.Public()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  std::unique_ptr<Child> StartRun(const std::string& health) {
    return std::make_unique<Child>(
        std::vector<std::string>{CONNECTOR_BINARY, "run", "--config", config_, "--health", health}, Env());
  }

  // A new connection per request; nullopt when nothing accepts or the send fails, which is how the
  // refusal test sees that no health server listens.
  std::optional<testing_support::HttpReply> Get(const std::string& target) {
    testing_support::HttpConnection conn(addr_);
    if (!conn.Connected() || !conn.Send(testing_support::RawRequest("GET", target, {{"Host", addr_}}))) {
      return std::nullopt;
    }
    return conn.Read();
  }

  // Asks /readyz until it answers `status`; the last answer's body.
  std::string AwaitReadyz(int status) {
    std::string body;
    for (int i = 0; i < 600; ++i) {
      if (auto reply = Get("/readyz"); reply) {
        body = reply->body;
        if (reply->status == status) return body;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "/readyz never answered " << status << "; last: " << body;
    return body;
  }

  // Checks status and the Prometheus text content type, then has PARSE_SCRIPT under python3 parse
  // a copy of the body; parse errors do not throw but yield a discarded value, and a missing reply
  // yields an empty Scrape.
  Scrape Metrics() {
    auto reply = Get("/metrics");
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    const std::string file = scratch_.Write("metrics.txt", reply->body);
    auto parsed = RunProgram({"/usr/bin/python3", PARSE_SCRIPT, file});
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err << "\n" << reply->body;
    return {json::parse(parsed.out, nullptr, false)};
  }

  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_, scratch_;
  const std::string config_ = dir_.File("c.yaml");
  bundle_test::TestKey key_;
  std::string addr_;
  std::string cid_;
};

// The job is queued before the run starts, so the first poll already fetches it.
TEST_F(HealthE2E, ReadinessFollowsTheMiddlewareAndMetricsCountTheWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "plugins run under users of their own: run as root";
  // An import without a provider fails at once: one job outcome to count.
  mw_->AddJob({{"kind", "import"}, {"id", "j-1"}});
  auto run = StartRun(addr_);
  EXPECT_EQ(AwaitReadyz(200), "ready\n");
  auto healthz = Get("/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);
  EXPECT_EQ(healthz->body, "ok\n");
  // Waits up to 400 × 50 ms = 20 s for the job's result so the first scrape counts it; running out
  // ends the loop silently and the jobs check fails instead.
  for (int i = 0; i < 400 && mw_->PayloadsFor("connector_job_result").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  const Scrape first = Metrics();
  ASSERT_TRUE(first.families.is_array()) << first.families.dump();
  // Each family must exist and have the type the parser reports; counters are checked by family
  // name here and by their _total samples below.
  for (const auto& [name, type] : std::map<std::string, std::string>{
           {"connector_link_connected", "gauge"},
           {"connector_link_reconnects", "counter"},
           {"connector_requests", "counter"},
           {"connector_plugin_instances", "gauge"},
           {"connector_plugin_restarts", "counter"},
           {"connector_jobs", "counter"},
           {"process_open_fds", "gauge"},
           {"process_resident_memory_bytes", "gauge"}}) {
    const json* family = first.Family(name);
    ASSERT_NE(family, nullptr) << name;
    EXPECT_EQ((*family)["type"], type) << name;
  }
  // A fresh link: connected, no reconnects yet.
  EXPECT_EQ(first.Value("connector_link_connected"), 1);
  EXPECT_EQ(first.Value("connector_link_reconnects_total"), 0);
  EXPECT_GE(first.Value("connector_requests_total", {{"operation", "connector_report"}}), 1);
  EXPECT_GE(first.Value("connector_requests_total", {{"operation", "connector_jobs"}}), 1);
  // The import job without a provider is counted exactly once, with outcome error.
  EXPECT_EQ(first.Value("connector_jobs_total", {{"kind", "import"}, {"outcome", "error"}}), 1);
  EXPECT_EQ(first.Value("connector_plugin_instances", {{"state", "running"}}), 1);
  EXPECT_EQ(first.Value("connector_plugin_instances", {{"state", "failed"}}), 0);
  EXPECT_GT(first.Value("process_open_fds"), 0);
  EXPECT_GT(first.Value("process_resident_memory_bytes"), 0);

  // Two tool calls: one answered by the plugin, one for no connection.
  auto echoed = mw_->Call(cid_, "mcp/call", {{"slug", "desk"}, {"tool", "echo"}, {"arguments", {{"q", 1}}}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ((*echoed)["ok"], true) << echoed->dump();
  auto missing = mw_->Call(cid_, "mcp/call", {{"slug", "nope"}, {"tool", "echo"}});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ((*missing)["ok"], false);

  const Scrape second = Metrics();
  const json desk_ok = {{"slug", "desk"}, {"outcome", "ok"}};
  // Measured against the first scrape rather than as 1, so desk calls already counted there do not
  // matter.
  EXPECT_EQ(second.Value("connector_tool_calls_total", desk_ok),
            first.Value("connector_tool_calls_total", desk_ok) + 1);
  // The call for slug nope is counted under an empty slug and outcome not_running, and it adds
  // nothing to desk's histogram, whose count stays 1.
  EXPECT_EQ(second.Value("connector_tool_calls_total", {{"slug", ""}, {"outcome", "not_running"}}), 1);
  EXPECT_EQ(second.Value("connector_tool_call_duration_seconds_count", {{"slug", "desk"}}), 1);
  // The +Inf bucket always holds every observation, so it equals the count.
  EXPECT_EQ(second.Value("connector_tool_call_duration_seconds_bucket", {{"slug", "desk"}, {"le", "+Inf"}}),
            1);
  EXPECT_GT(second.Value("connector_tool_call_duration_seconds_sum", {{"slug", "desk"}}), 0);
  const json* histogram = second.Family("connector_tool_call_duration_seconds");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ((*histogram)["type"], "histogram");

  // The middleware goes away and comes back.
  server_.Stop();
  const std::string down = AwaitReadyz(503);
  EXPECT_TRUE(down.starts_with("not ready: ")) << down;
  EXPECT_EQ(Metrics().Value("connector_link_connected"), 0);
  server_.Start();
  EXPECT_EQ(AwaitReadyz(200), "ready\n");
  const Scrape third = Metrics();
  EXPECT_EQ(third.Value("connector_link_connected"), 1);
  EXPECT_EQ(third.Value("connector_link_reconnects_total"), 1);

  run->Signal(SIGTERM);
  const auto ended = run->Wait(10s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // Each change of readiness said once: up, down, up again (and down as
  // the run ends).
  const std::string& log = ended.err;
  // " not ready: " never contains " ready\n", so the counts do not overlap: ready at start and
  // after the restart, not ready at the stop and at shutdown.
  EXPECT_EQ(Count(log, " ready\n"), 2u) << log;
  EXPECT_EQ(Count(log, " not ready: "), 2u) << log;
  const auto stopped = log.find("connector stopped");
  EXPECT_LT(log.rfind(" not ready: "), stopped) << log;
}

// No root check here: no plugin call is made. The refused listener is logged, the run still
// subscribes for tool calls, and the loopback address on that port stays closed.
TEST_F(HealthE2E, ANonLoopbackAddressIsRefusedAndTheRunGoesOn) {
  const std::string port = std::to_string(testing_support::FreePort());
  auto run = StartRun("0.0.0.0:" + port);
  ASSERT_TRUE(run->WaitForErr("health server: listen tcp 0.0.0.0:" + port + ": 0.0.0.0 is not a loopback address", 15s))
      << run->ErrSoFar();
  ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + cid_ + ".>", 15s));
  addr_ = "127.0.0.1:" + port;
  EXPECT_FALSE(Get("/healthz"));
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(10s).exit_code, 0);
}

}  // namespace

// Webhook callbacks and the run loop, in process: the loop runs with short
// periods against a real nats-server and the development middleware, and
// hosts the watcher plugin behind the webhook listener.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/run.h"
#include "base/files.h"
#include "config/load.h"
#include "identity/pair.h"
#include "middleware.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"
#include "support/http_client.h"
#include "unit/pluginhost/plugin_files.h"

namespace {

using namespace std::chrono_literals;
using pluginhost_test::ReadLines;
using testing_support::HttpConnection;
using testing_support::NatsServer;
using testing_support::Post;
using testing_support::Request;
using testing_support::TempDir;

// The config gives each instance the slug "s" plus its id's last character, because substr(15) of
// a 16-character id is that character: kA gets "s8" and kB gets "s9". kSecret is also the last
// segment of every callback path.
constexpr char kA[] = "01HZX3K4M5N6P7Q8";
constexpr char kB[] = "01HZX3K4M5N6P7Q9";
constexpr char kSecret[] = "loop-s3cret";

// Runs agent::Run in this process, on its own thread, against a real nats-server and the
// development middleware. Both watcher instances sit behind the webhook listener on port_.
class WebhookLoopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plugins run under users of their own: run as root";
    // The current PATH is saved and narrowed to system directories for the run. TearDown restores
    // it when it was non-empty.
    old_path_ = getenv("PATH");
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    // Trusts the public half of key_, the key that signs the bundle installed at the end of SetUp.
    setenv("VORN_TRUSTED_KEYS", key_.Public().c_str(), 1);
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-hooks", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    ::chmod(dir_.path().c_str(), 0755);
    // The port is picked before the config is written, because the config embeds the listen
    // address.
    port_ = testing_support::FreePort();
    std::string text = "middleware_url: " + server_.WsUrl() + "\nstate_dir: " + dir_.File("state") +
                       "\nproviders: []\nwebhooks:\n    listen: 127.0.0.1:" + std::to_string(port_) +
                       "\nplugins:\n";
    for (const char* id : {kA, kB}) {
      text += std::string("    - id: ") + id + "\n      plugin: watcher\n      version: 1.0.0\n"
              "      slug: s" + std::string(id).substr(15) + "\n      webhook: true\n"
              "      webhook_secret: " + kSecret + "\n";
    }
    config_path_ = dir_.Write("c.yaml", text);
    // Pairs with "K-hooks", the code the middleware was started with, so the state directory
    // already holds an identity when agent::Run loads it.
    ASSERT_TRUE(identity::Pair(config::Load(config_path_).value(), "K-hooks", "hooks", "v0.7.4"));
    const std::string fixtures = CONNECTOR_PLUGIN_FIXTURES;
    std::filesystem::create_directories(dir_.File("state/plugins"));
    bundle_test::InstallSigned(
        dir_.File("state/plugins"), key_,
        bundle_test::PackFiles(scratch_, {{"manifest.yaml", fixtures + "/watcher/manifest.yaml"},
                                          {"main.py", fixtures + "/watcher/main.py"},
                                          {"rpclib.py", fixtures + "/rpclib.py"}}));
  }

  // Cancels and joins a started run, so a failed assertion never leaves the loop running after the
  // fixture is gone. Only then is the environment restored.
  void TearDown() override {
    if (run_.joinable()) {
      stop_();
      run_.join();
    }
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VORN_TRUSTED_KEYS");
  }

  // Reports and job polls come every 300 ms and config checks every 100 ms, so a test sees many
  // turns of the loop within seconds.
  void StartRun(const agent::JobKinds& kinds) {
    agent::RunTimes times;
    times.report = 300ms;
    times.jobs = 300ms;
    times.config_check = 100ms;
    // Each run gets a fresh cancelable context; calling stop_ cancels it, and Run's returned
    // status is stored in ran_.
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    run_ = std::jthread([this, kinds, times] { ran_ = agent::Run(ctx_, config_path_, "v0.7.4", kinds, times); });
    // Returns only once the webhook listener accepts connections, waiting up to 30 s.
    ASSERT_TRUE(WaitUntil([&] { return HttpConnection(Address()).Connected(); }, 30s));
  }

  // Checks the condition before the deadline on every 20 ms turn, so a condition that already
  // holds returns true even with a zero limit.
  static bool WaitUntil(const std::function<bool()>& holds, base::Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Path(const char* id) const { return "/plugin/" + std::string(id) + "/" + kSecret; }
  // Counts the lines of the instance's polls.jsonl; the tests take one line as one poll.
  std::size_t Polls(const char* id) {
    return ReadLines(dir_.File("state/instances/" + std::string(id) + "/polls.jsonl")).size();
  }

  std::string old_path_;
  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_, scratch_;
  bundle_test::TestKey key_;
  int port_ = 0;
  std::string config_path_;
  base::Context ctx_;
  base::Canceler stop_;
  base::Status ran_;
  std::jthread run_;
};

// The "hold" job keeps the loop busy until it is released or the context is cancelled. Callbacks
// made meanwhile must still answer 200 at once, but poll only after the release. The two callbacks
// for kA must give one poll, not two.
TEST_F(WebhookLoopE2E, CallbacksWhileTheLoopIsBusyGiveOnePollOfEachWokenInstance) {
  std::atomic<bool> holding{false}, released{false};
  const agent::JobKinds kinds = {{"hold", [&](const base::Context& ctx, const agent::JobEnv&, const nlohmann::json&) {
                                    holding = true;
                                    while (!released && !ctx.Done()) std::this_thread::sleep_for(10ms);
                                  }}};
  mw_->AddJob({{"kind", "hold"}, {"id", "h"}});
  StartRun(kinds);
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, 30s));
  // Answered at once although the loop is busy; the polls wait for it.
  EXPECT_EQ(Post(Address(), Path(kA), "{}")->status, 200);
  EXPECT_EQ(Post(Address(), Path(kB), "{}")->status, 200);
  EXPECT_EQ(Post(Address(), Path(kA), "{}")->status, 200);
  // One report period passes with the loop still held, and no instance may have polled yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Polls(kA) + Polls(kB), 0u);
  released = true;
  ASSERT_TRUE(WaitUntil([&] { return Polls(kA) == 1 && Polls(kB) == 1; }, 10s));
  // The extra second shows that kA's duplicate callback leads to no second poll.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Polls(kA), 1u);
  EXPECT_EQ(Polls(kB), 1u);
}

// Under 50 stalled requests, an endless chunked body and 10,000 wrong-secret callbacks, reports
// must keep coming and a real callback must still lead to a poll.
TEST_F(WebhookLoopE2E, HostileCallersLeaveTheLoopsDutiesAlone) {
  StartRun({});
  auto reports = [&] { return mw_->PayloadsFor("connector_report").size(); };
  ASSERT_TRUE(WaitUntil([&] { return reports() >= 2; }, 10s));
  // Headers that never end, bodies that never end, and 10,000 guesses.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  // Each of these connections sends only the start of a request line and never finishes it. They
  // stay open in `slow` until the end of the test.
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(Address()));
    slow.back()->Send("POST /plugin/");
  }
  // The endless body goes on until the server cuts it off (or 64 MiB).
  std::atomic<bool> cut_off{false};
  std::atomic<std::size_t> flooded{0};
  std::jthread endless([&] {
    HttpConnection conn(Address());
    conn.Send("POST " + Path(kA) + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk carries 0x8000 = 32768 bytes, and "8000" is that size in hex, as chunked encoding
    // requires. The 64 MiB cap is 2048 chunks, so the thread ends even if it is never cut off.
    const std::string chunk = "8000\r\n" + std::string(0x8000, 'z') + "\r\n";
    while (flooded < (64u << 20)) {
      if (!conn.Send(chunk)) {
        cut_off = true;
        return;
      }
      flooded += 0x8000;
    }
  });
  const std::size_t before = reports();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::jthread> guessers;
  std::atomic<int> forbidden{0};
  // Ten threads each send 1000 wrong-secret paths over one connection. A thread stops at its first
  // failed send or non-403 reply, so forbidden reaches 10000 only if every guess got 403.
  for (int t = 0; t < 10; ++t) {
    guessers.emplace_back([&] {
      HttpConnection conn(Address());
      for (int i = 0; i < 1000; ++i) {
        if (!conn.Send(Request("/plugin/" + std::string(kA) + "/guess" + std::to_string(i), ""))) return;
        auto reply = conn.Read();
        if (!reply || reply->status != 403) return;
        ++forbidden;
      }
    });
  }
  // Destroying the jthreads joins every guesser before the time is measured.
  guessers.clear();
  endless.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(forbidden.load(), 10000);
  // The endless body was cut off soon after its first mebibyte (what the
  // socket buffers took besides), not read on and on.
  EXPECT_TRUE(cut_off.load()) << flooded.load();
  // A bound of 16 MiB is 512 chunks, well under the 64 MiB cap.
  EXPECT_LT(flooded.load(), 16u << 20);
  // Reports kept their 300 ms period meanwhile (at least half of them came).
  const auto periods = static_cast<std::size_t>(took / 300ms);
  EXPECT_GE(reports() - before + 1, periods / 2) << "in " << std::chrono::duration<double>(took).count() << " s";
  // And a real callback still leads to a poll.
  const std::size_t polled = Polls(kA);
  EXPECT_EQ(Post(Address(), Path(kA), "{}")->status, 200);
  EXPECT_TRUE(WaitUntil([&] { return Polls(kA) == polled + 1; }, 10s));
  // Stopping cancels the context, and Run must then return a status whose error is kCanceled.
  stop_();
  run_.join();
  EXPECT_TRUE(ran_.error().Is(base::kCanceled));
}

}  // namespace

// mcp/call round trips from a NATS client through the connector's tool
// surface (responder, surface, plugin manager, instance, channel) to a
// plugin, beside the sum of their parts measured in the same run: a raw NATS
// request/reply to a responder that answers at once, plus a direct call over
// the plugin channel to the same plugin. Two plugins: the compiled peer of
// the channel benchmark (speaking the plugin protocol, nothing more) and the
// least a Python plugin does (plugins/echo). Sequential and with 32
// concurrent callers.
//
// Where the time goes: two rows split the round trip further, our responder
// answering at once (the NATS leg of the connector, against the raw
// responder) and MCPSurface::Handle called in the process (the surface,
// manager and instance, against the direct channel call).
//
// The cost of metrics: the same round trips once more with the process's
// registry counting and a health server beside it (as `connector run
// --health` has), scraped ten times a second while those rows run, against
// the rows without (the registry off, as a run without the flag has it).
//
//   bench_mcp_call [calls per row, default 4000] [row]
//
// Given a row's name (as printed; the indent may be left out), only that
// row runs and no ratios are printed: a run to watch under perf or strace.
//
// Run as root: plugins run under users of their own.
#include <nats/nats.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "bundle/state_dir.h"
#include "bundle/store.h"
#include "local_nats_server.h"
#include "natslink/link.h"
#include "natslink/responder.h"
#include "plugin/channel.h"
#include "plugin/process.h"
#include "pluginhost/manager.h"
#include "pluginhost/surface.h"
#include "health/server.h"
#include "metrics/readiness.h"
#include "metrics/registry.h"
#include "pluginhost/instance_metrics.h"
#include "plugin_bundle.h"
#include "rounds.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
using bench::Row;
using bench::Series;

constexpr int kRounds = 10;
constexpr std::size_t kPerThreads = 12;  // rows for each number of callers
const std::string kEchoPlugin = BENCH_ECHO_PLUGIN;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_mcp_call: %s\n", what.c_str());
  std::exit(1);
}

// One connector's worth of the plugin host, answering on its own subject.
struct Host {
  std::unique_ptr<bundle::Store> store;
  std::unique_ptr<pluginhost::PluginManager> manager;
  std::unique_ptr<pluginhost::MCPSurface> surface;
  std::unique_ptr<natslink::Responder> responder;
  std::jthread serve;
  std::string installed_dir;
};

// `interpreter`, when given, stands in for the private Python runtime, so the
// compiled peer runs in the plugin's place.
std::unique_ptr<Host> StartHost(const base::Context& ctx, const std::string& state,
                                const std::string& work, const std::string& key,
                                const std::string& nats_url, const std::string& cid,
                                const std::string& interpreter) {
  auto host = std::make_unique<Host>();
  host->store = bench::InstallPlugin(state, work, key);
  host->installed_dir = host->store->List().value().front().dir;
  if (!interpreter.empty()) {
    fs::create_directories(state + "/runtime/python/bin");
    fs::create_symlink(interpreter, state + "/runtime/python/bin/python3");
  }
  host->manager = std::make_unique<pluginhost::PluginManager>(ctx, state, *host->store,
                                                              plugin::DetectPrivilege());
  config::Config cfg;
  cfg.plugins = {{.id = "01HZX3K4M5N6P7Q8", .plugin = "echo", .version = "1.0.0", .slug = "bench"}};
  host->manager->Sync(cfg);
  const auto reports = host->manager->Reports();
  if (reports.empty() || reports[0].status != "running") {
    Die("plugin did not start: " + (reports.empty() ? std::string() : reports[0].last_error));
  }
  host->surface = std::make_unique<pluginhost::MCPSurface>(*host->manager, 0);
  auto responder = natslink::Connect(nats_url, cid, [] { return std::string("t"); });
  if (!responder) Die(responder.error().message());
  host->responder = std::move(*responder);
  host->serve = std::jthread([h = host.get(), ctx] {
    (void)h->responder->Serve(
        ctx,
        [h](const base::Context& c, const std::string& m, const nlohmann::json& p) {
          return h->surface->Handle(c, m, p);
        },
        [h](const base::Context& c, const std::string& m, const nlohmann::json& p,
            const natslink::Reply& reply, const natslink::Defer& defer) {
          return h->surface->Start(c, m, p, reply, defer);
        });
  });
  return host;
}

natsConnection* Connect(const std::string& url) {
  natsOptions* opts = nullptr;
  natsConnection* conn = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&conn, opts) != NATS_OK) Die("libnats connect failed");
  natsOptions_Destroy(opts);
  return conn;
}

// What a responder that has nothing to do answers: the size of a tool's answer.
void AnswerAtOnce(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  static const std::string answer = R"({"ok":true,"result":{"data":"xxxxxxxxxxxxxxxx"}})";
  if (natsMsg_GetReply(msg) != nullptr) {
    natsConnection_Publish(nc, natsMsg_GetReply(msg), answer.data(), static_cast<int>(answer.size()));
  }
  natsMsg_Destroy(msg);
}

// Our responder with a handler that answers at once, on its own connection.
struct AtOnce {
  std::unique_ptr<natslink::Responder> responder;
  std::jthread serve;
};

std::unique_ptr<AtOnce> StartAtOnce(const base::Context& ctx, const std::string& nats_url,
                                    const std::string& cid) {
  auto at_once = std::make_unique<AtOnce>();
  auto responder = natslink::Connect(nats_url, cid, [] { return std::string("t"); });
  if (!responder) Die(responder.error().message());
  at_once->responder = std::move(*responder);
  at_once->serve = std::jthread([r = at_once->responder.get(), ctx] {
    (void)r->Serve(ctx, [](const base::Context&, const std::string&,
                           const nlohmann::json&) -> base::Result<nlohmann::json> {
      return nlohmann::json{{"data", "xxxxxxxxxxxxxxxx"}};
    });
  });
  return at_once;
}

std::function<bool()> NatsRequest(natsConnection* nc, std::string subject, std::string body) {
  return [nc, subject = std::move(subject), body = std::move(body)] {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc, subject.c_str(), body.data(), static_cast<int>(body.size()),
                               30000) != NATS_OK) {
      return false;
    }
    const bool ok = std::string_view(natsMsg_GetData(reply), natsMsg_GetDataLength(reply))
                        .starts_with(R"({"ok":true)");
    natsMsg_Destroy(reply);
    return ok;
  };
}

// A plugin process of its own, called over the channel directly.
struct Direct {
  std::shared_ptr<plugin::Process> proc;
  std::shared_ptr<plugin::Conn> conn;
};

Direct StartDirect(plugin::Spec spec) {
  auto proc = plugin::Starter{}.Start(base::Context::Background(), spec);
  if (!proc) Die(proc.error().message());
  Direct d{std::move(*proc), nullptr};
  d.conn = plugin::Conn::New(d.proc->stdout_fd(), d.proc->stdin_fd(), d.proc, nullptr);
  return d;
}

std::function<bool()> ConnCall(const Direct& d) {
  return [conn = d.conn] {
    static const nlohmann::json params = {{"name", "echo"}, {"arguments", nlohmann::json::object()}};
    return static_cast<bool>(conn->Call(base::Context::Background(), "tools/call", params));
  };
}

// The two parts one after the other in each call: what the round trip
// would cost if the connector added nothing but the parts' own legs.
std::function<bool()> InTurn(std::function<bool()> first, std::function<bool()> second) {
  return [first = std::move(first), second = std::move(second)] { return first() && second(); };
}

std::function<bool()> SurfaceCall(const Host& host, const base::Context& ctx, nlohmann::json params) {
  return [&host, ctx, params = std::move(params)] {
    return static_cast<bool>(host.surface->Handle(ctx, "mcp/call", params));
  };
}

// Counting on or off for the requests of one series; the rows take turns,
// so each sets the process's registry as it starts a request.
std::function<bool()> Metered(bool on, std::function<bool()> one) {
  return [on, one = std::move(one)] {
    metrics::Process().Enable(on);
    return one();
  };
}

// The health server of a run with the flag, and a scraper that reads
// /metrics every 100 ms while counting is on.
struct Health {
  explicit Health(const base::Context& ctx, const pluginhost::PluginManager& manager)
      : address("127.0.0.1:" + std::to_string(bench::FreePort())),
        instances(metrics::Process().Collect(
            [&manager] { return pluginhost::InstanceFamilies(manager.States()); })) {
    serve = std::jthread([this, ctx] {
      if (auto served = health::Serve(ctx, address, {metrics::Process(), readiness}); !served) {
        Die("health server: " + served.error().message());
      }
    });
    scrape = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!metrics::Process().enabled()) continue;
        testing_support::HttpConnection conn(address);
        if (!conn.Connected() ||
            !conn.Send(testing_support::RawRequest("GET", "/metrics", {{"Host", address}}))) {
          continue;
        }
        if (auto reply = conn.Read(); reply && reply->status == 200) ++scrapes;
      }
    });
  }

  const std::string address;
  metrics::Readiness readiness;
  metrics::Collection instances;
  std::atomic<int> scrapes{0};
  std::jthread serve;
  std::jthread scrape;
};

void Print(const Row& r) {
  std::printf("%-56s %9.0f calls/s  p50 %8.1f us  p99 %8.1f us\n", r.name.c_str(), r.rps, r.p50_us,
              r.p99_us);
}

// A row's name without the blanks that indent the parts' rows.
std::string Unindented(std::string_view name) {
  return std::string(name.substr(std::min(name.find_first_not_of(' '), name.size())));
}

// The ratios of the full run: its rows in the order main makes them,
// kPerThreads for each number of callers.
void PrintRatios(const std::vector<Row>& rows) {
  for (std::size_t base = 0; base < rows.size(); base += kPerThreads) {
    const Row &raw = rows[base], &peer_conn = rows[base + 1], &peer_via = rows[base + 2],
              &py_conn = rows[base + 3], &py_via = rows[base + 4], &peer_metered = rows[base + 5],
              &py_metered = rows[base + 6], &at_once_row = rows[base + 7],
              &peer_surface = rows[base + 8], &py_surface = rows[base + 9],
              &peer_in_turn = rows[base + 10], &py_in_turn = rows[base + 11];
    const char* what = base == 0 ? "sequential" : "32 callers";
    std::printf("%s: p50 via connector / sum of parts: compiled peer %.2f, Python %.2f (target <= 1.15)\n",
                what, peer_via.p50_us / (raw.p50_us + peer_conn.p50_us),
                py_via.p50_us / (raw.p50_us + py_conn.p50_us));
    std::printf("%s: p50 with metrics / without: compiled peer %.3f, Python %.3f (target <= 1.02)\n", what,
                peer_metered.p50_us / peer_via.p50_us, py_metered.p50_us / py_via.p50_us);
    std::printf(
        "%s: p50 our responder answering at once / raw: %.2f; MCPSurface::Handle / Conn: compiled "
        "peer %.2f, Python %.2f\n",
        what, at_once_row.p50_us / raw.p50_us, peer_surface.p50_us / peer_conn.p50_us,
        py_surface.p50_us / py_conn.p50_us);
    std::printf(
        "%s: p50 parts in turn / sum of parts: compiled peer %.2f, Python %.2f; via connector / parts in "
        "turn: compiled peer %.2f, Python %.2f\n",
        what, peer_in_turn.p50_us / (raw.p50_us + peer_conn.p50_us), py_in_turn.p50_us / (raw.p50_us + py_conn.p50_us),
        peer_via.p50_us / peer_in_turn.p50_us, py_via.p50_us / py_in_turn.p50_us);
  }
  std::printf("32 callers through the connector to the compiled peer: %.0f calls/s (target >= 5000)\n",
              rows[kPerThreads + 2].rps);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  const std::string only = argc > 2 ? Unindented(argv[2]) : "";
  if (!plugin::DetectPrivilege().can_switch_uid) Die("run as root: plugins run under users of their own");
  // The plugin user must be able to run the interpreter found first: a
  // personal one (pyenv in root's home) would not do.
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  char tmpl[] = "/tmp/bench-mcp.XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  ::chmod(work.c_str(), 0755);
  const std::string key =
      bench::PublishPlugin(work, {kEchoPlugin + "/manifest.yaml", kEchoPlugin + "/main.py"}, BENCH_PUBLISH);
  bench::Server server;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  const std::string peer_path = BENCH_PEER;
  auto peer_host = StartHost(ctx, work + "/peer", work, key, server.NatsUrl(), "peer", peer_path);
  auto python_host = StartHost(ctx, work + "/python", work, key, server.NatsUrl(), "python", "");
  natsConnection* client = Connect(server.NatsUrl());
  natsConnection* raw_conn = Connect(server.NatsUrl());
  natsSubscription* raw_sub = nullptr;
  natsConnection_Subscribe(&raw_sub, raw_conn, "bench.raw", AnswerAtOnce, nullptr);
  natsConnection_Flush(raw_conn);

  const nlohmann::json call_params = {
      {"slug", "bench"}, {"tool", "echo"}, {"arguments", nlohmann::json::object()}};
  const std::string call = base::DumpJSON({{"method", "mcp/call"}, {"params", call_params}});
  const Direct peer = StartDirect({.path = peer_path, .args = {}, .dir = {}, .env = {}});
  const Direct python = StartDirect(
      {.path = "/usr/bin/python3",
       .args = {python_host->installed_dir + "/main.py"},
       .dir = {},
       .env = std::vector<std::string>{"PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"}});
  auto at_once = StartAtOnce(ctx, server.NatsUrl(), "at-once");

  Health health(ctx, *peer_host->manager);
  std::vector<Series> series;
  for (int threads : {1, 32}) {
    const std::string t = threads == 1 ? ", sequential" : ", 32 callers";
    auto via_peer = NatsRequest(client, "events.connector.peer.call", call);
    auto via_python = NatsRequest(client, "events.connector.python.call", call);
    series.push_back({"raw NATS request/reply" + t, threads, Metered(false, NatsRequest(client, "bench.raw", call))});
    series.push_back({"Conn, compiled peer" + t, threads, Metered(false, ConnCall(peer))});
    series.push_back({"mcp/call via connector, compiled peer" + t, threads, Metered(false, via_peer)});
    series.push_back({"Conn, Python plugin" + t, threads, Metered(false, ConnCall(python))});
    series.push_back({"mcp/call via connector, Python plugin" + t, threads, Metered(false, via_python)});
    series.push_back({"  the same with metrics, compiled peer" + t, threads, Metered(true, via_peer)});
    series.push_back({"  the same with metrics, Python plugin" + t, threads, Metered(true, via_python)});
    series.push_back({"  part: our responder answering at once" + t, threads,
                      Metered(false, NatsRequest(client, "events.connector.at-once.call", call))});
    series.push_back({"  part: MCPSurface::Handle, compiled peer" + t, threads,
                      Metered(false, SurfaceCall(*peer_host, ctx, call_params))});
    series.push_back({"  part: MCPSurface::Handle, Python plugin" + t, threads,
                      Metered(false, SurfaceCall(*python_host, ctx, call_params))});
    series.push_back({"  parts in turn: raw NATS, then Conn, compiled peer" + t, threads,
                      Metered(false, InTurn(NatsRequest(client, "bench.raw", call), ConnCall(peer)))});
    series.push_back({"  parts in turn: raw NATS, then Conn, Python plugin" + t, threads,
                      Metered(false, InTurn(NatsRequest(client, "bench.raw", call), ConnCall(python)))});
  }
  if (!only.empty()) std::erase_if(series, [&](const Series& s) { return Unindented(s.name) != only; });
  // A name no row has runs nothing, and the run still ends below, where the
  // server and the plugins are stopped.
  if (series.empty()) std::fprintf(stderr, "bench_mcp_call: no row is named \"%s\"\n", only.c_str());
  // Sequential rows take turns call by call. A part run in a loop of its
  // own keeps its processes and cores busy and warm, as they never are
  // within a call through the connector: measured in rounds, the parts
  // summed to less than the same parts run one after the other. Rows with
  // 32 callers take turns in rounds, so that each has its callers to itself.
  std::vector<Series> sequential, concurrent;
  for (Series& s : series) (s.threads == 1 ? sequential : concurrent).push_back(std::move(s));
  std::vector<Row> rows = bench::Measure(sequential, n, n);
  for (Row& r : bench::Measure(concurrent, n, kRounds)) rows.push_back(std::move(r));
  metrics::Process().Enable(false);
  for (const Row& r : rows) Print(r);
  if (only.empty()) {
    PrintRatios(rows);
    std::printf("scrapes of /metrics during the rows with metrics: %d\n", health.scrapes.load());
  }

  cancel();
  health.scrape.request_stop();
  health.scrape.join();
  health.serve.join();
  peer.conn->Close();
  python.conn->Close();
  peer.proc->Stop();
  python.proc->Stop();
  at_once.reset();
  peer_host.reset();
  python_host.reset();
  natsSubscription_Destroy(raw_sub);
  natsConnection_Destroy(raw_conn);
  natsConnection_Destroy(client);
  fs::remove_all(work);
  return series.empty() ? 1 : 0;
}

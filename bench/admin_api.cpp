// The admin server's reads and its idle connections, against a bare floor.
//
//   bench_admin_api [requests per row, default 20000] [rounds, default 5]
//                   [saves per row, default 200]
//
// Rows, each with 1 and with 8 concurrent keep-alive clients (raw sockets,
// one connection per client thread), taking turns in rounds so a change of
// load on the shared machine falls on all:
//   beast sync   a minimal synchronous Beast server, a thread per
//                connection, answering a fixed body: the floor
//   httpd fixed  the connector's HTTP server (httpd) answering the same
//                fixed body: what handing requests to pool threads costs
//   admin state  the admin server, GET /api/state with the token header:
//                guard, token check, route and handler
//   admin page   the admin server, GET / with the cookie: the embedded page
// Then memory: RssAnon of this process before and after 1,000 keep-alive
// connections (each served one request, then idle) from a child process,
// per connection, for the admin server and for the beast sync floor.
// Then saves (as root, where plugins can run under users of their own):
//   direct sync  the plugin manager's Sync with the connection's greeting
//                changed: the plugin's restart, the floor
//   admin save   POST /api/instances/save changing that greeting, with the
//                fingerprint read just before: validation, the file's
//                compare-and-write, the strict reload and the same restart
// With 8 clients the writers race for one file: a save based on a
// fingerprint another one has just replaced is answered 409 (counted).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <thread>

#include "admin/server.h"
#include "config/load.h"
#include "config/save.h"
#include "httpd/server.h"
#include "plugin/process.h"
#include "plugin_bundle.h"
#include "pluginhost/manager.h"
#include "local_nats_server.h"  // FreePort
#include "rounds.h"
#include "support/http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing_support::HttpConnection;

constexpr char kToken[] = "YmVuY2gtYWRtaW4tdG9rZW4tMzItY2hh";
const std::string kFixedBody(180, 'x');  // about what /api/state answers for a small configuration

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A synchronous Beast server: a thread per connection, a fixed answer.
// Its threads live until the process ends.
std::string StartBeastSync(asio::io_context& io) {
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  std::thread([acceptor] {
    for (;;) {
      tcp::socket socket = acceptor->accept();
      std::thread([socket = std::move(socket)]() mutable {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
          http::request<http::string_body> req;
          http::read(socket, buffer, req, ec);
          if (ec) return;
          http::response<http::string_body> res(http::status::ok, req.version());
          res.set(http::field::content_type, "application/json");
          res.body() = kFixedBody;
          res.keep_alive(req.keep_alive());
          res.prepare_payload();
          http::write(socket, res, ec);
          if (ec) return;
        }
      }).detach();
    }
  }).detach();
  return "127.0.0.1:" + std::to_string(port);
}

// One request on this thread's keep-alive connection to `address`; the
// status of the answer, 0 when none came.
int KeepAliveRequest(const std::string& address, const std::string& request) {
  thread_local std::map<std::string, std::unique_ptr<HttpConnection>> conns;
  auto& conn = conns[address];
  if (!conn) conn = std::make_unique<HttpConnection>(address);
  auto reply = conn->Send(request) ? conn->Read() : std::nullopt;
  if (!reply) conn.reset();  // the next request connects afresh
  return reply ? reply->status : 0;
}

std::string Get(const std::string& address, const std::string& target, const std::string& header) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n" + (header.empty() ? "" : header + "\r\n") +
         "\r\n";
}

long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Opens `n` connections to `address` from a child process, one request
// each, and keeps them open while `measure` runs here.
long IdleCostKiB(const std::string& address, int n) {
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) Die("pipe");
  const long before = RssAnonKiB();
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::unique_ptr<HttpConnection>> conns;
    char ok = 1;
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(address));
      if (!conns.back()->Send(Get(address, "/brand/favicon.svg", "X-Probe: idle")) || !conns.back()->Read()) ok = 0;
    }
    (void)!::write(ready[1], &ok, 1);
    (void)!::read(done[0], &ok, 1);
    std::_Exit(0);
  }
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1 || !ok) Die("idle connections failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = RssAnonKiB();
  (void)!::write(done[1], &ok, 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  return after - before;
}

constexpr char kInstanceId[] = "01HZX3K4M5N6P7Q8";

std::string InstanceConfig(const std::string& state, const std::string& greeting) {
  return "middleware_url: wss://middleware.example/nats\nstate_dir: " + state +
         "\nplugins:\n  - {id: " + kInstanceId +
         ", plugin: hosted, version: 1.0.0, alias: bench, slug: bench, config: {greeting: " +
         greeting + "}}\n";
}

std::string Post(const std::string& address, const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: " + address + "\r\nX-Vorn-Local: 1\r\nX-Vorn-Token: " +
         kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void MeasureSaves(int n, int rounds) {
  namespace fs = std::filesystem;
  // The system's interpreters, as a service sees them.
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  const std::string work = "/tmp/bench_admin_api_work", state = "/tmp/bench_admin_api_plugins";
  fs::remove_all(work);
  fs::remove_all(state);
  const std::string fixtures = BENCH_FIXTURES;
  const std::string key = bench::PublishPlugin(
      work, {fixtures + "/hosted/manifest.yaml", fixtures + "/hosted/main.py", fixtures + "/rpclib.py"},
      BENCH_PUBLISH);
  auto store = bench::InstallPlugin(state, work, key);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  pluginhost::PluginManager manager(ctx, state, *store, plugin::DetectPrivilege());
  const std::string cfg = work + "/connector.yaml";
  std::ofstream(cfg) << InstanceConfig(state, "g0");
  manager.Sync(config::Load(cfg).value());
  if (manager.Reports().empty() || manager.Reports()[0].status != "running") Die("the plugin did not start");

  const admin::Server server({.cfg_path = cfg, .version = "v0.7.4", .pair = {}, .token = kToken,
                              .plugins = &manager});
  const std::string admin = "127.0.0.1:" + std::to_string(bench::FreePort());
  std::jthread serving([&, ctx = ctx] {
    if (auto served = server.Serve(ctx, admin, [] {}); !served) Die(served.error().message());
  });
  for (int i = 0; i < 100 && KeepAliveRequest(admin, Get(admin, "/brand/favicon.svg", "")) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::atomic<int> greeting{0}, saved{0}, conflicts{0};
  config::Config direct = config::Load(cfg).value();
  std::mutex direct_mu;
  auto sync_directly = [&] {
    std::lock_guard lock(direct_mu);
    direct.plugins[0].config["greeting"] = "d" + std::to_string(greeting++);
    manager.Sync(direct);
    return true;
  };
  auto save = [&] {
    const nlohmann::json body = {{"id", kInstanceId}, {"plugin", "hosted"}, {"version", "1.0.0"},
                                 {"alias", "bench"}, {"config", {{"greeting", "s" + std::to_string(greeting++)}}},
                                 {"fingerprint", config::Fingerprint(cfg).value_or("")}};
    const int status = KeepAliveRequest(admin, Post(admin, "/api/instances/save", body.dump()));
    (status == 200 ? saved : conflicts)++;
    return status == 200 || status == 409;
  };
  std::vector<bench::Series> series;
  for (int threads : {1, 8}) {
    const std::string clients = fmt::format("{} client{}", threads, threads > 1 ? "s" : "");
    series.push_back({"direct sync, " + clients, threads, sync_directly});
    series.push_back({"admin save, " + clients, threads, save});
  }
  const auto rows = bench::Measure(series, n, rounds, 5);
  std::printf("%-40s %10s %10s %10s\n", "saves (each restarts the plugin)", "p50 us", "p99 us", "req/s");
  for (const auto& r : rows) std::printf("%-40s %10.1f %10.1f %10.0f\n", r.name.c_str(), r.p50_us, r.p99_us, r.rps);
  std::printf("ratios (admin save/direct sync, p50): 1 client %.2f, 8 clients %.2f\n",
              rows[1].p50_us / rows[0].p50_us, rows[3].p50_us / rows[2].p50_us);
  std::printf("admin saves answered 200: %d, 409: %d\n", saved.load(), conflicts.load());
  cancel();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  asio::io_context io;
  const std::string beast_sync = StartBeastSync(io);

  auto fixed = httpd::Server::Listen("127.0.0.1:0", {}, [](httpd::Request) {
    return httpd::Response{.status = 200, .content_type = "application/json", .body = kFixedBody, .headers = {}};
  });
  if (!fixed) Die(fixed.error().message());
  const std::string httpd_fixed = (*fixed)->Bound();

  const std::string cfg = "/tmp/bench_admin_api.yaml";
  std::ofstream(cfg) << "middleware_url: wss://middleware.example/nats\nstate_dir: /tmp/bench_admin_api_state\n";
  const admin::Server server({.cfg_path = cfg, .version = "v0.7.4", .pair = {}, .token = kToken});
  const std::string admin = "127.0.0.1:" + std::to_string(bench::FreePort());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&, ctx = ctx] {
    if (auto served = server.Serve(ctx, admin, [] {}); !served) Die(served.error().message());
  });
  for (int i = 0; i < 100 && KeepAliveRequest(admin, Get(admin, "/brand/favicon.svg", "X-Probe: up")) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string state = Get(admin, "/api/state", std::string("X-Vorn-Token: ") + kToken);
  const int state_status = KeepAliveRequest(admin, state);
  if (state_status == 0 || state_status == 401 || state_status == 403) {
    Die(fmt::format("/api/state answered {}", state_status));
  }
  struct Target {
    std::string name, address, request;
    int status;
  };
  const Target targets[] = {
      {"beast sync fixed", beast_sync, Get(beast_sync, "/", ""), 200},
      {"httpd fixed", httpd_fixed, Get(httpd_fixed, "/", ""), 200},
      {fmt::format("admin /api/state ({})", state_status), admin, state, state_status},
      {"admin page", admin, Get(admin, "/", std::string("Cookie: vorn_admin=") + kToken), 200},
  };
  std::vector<bench::Series> series;
  for (int threads : {1, 8}) {
    for (const Target& t : targets) {
      series.push_back({fmt::format("{}, {} client{}", t.name, threads, threads > 1 ? "s" : ""), threads,
                        [&t] { return KeepAliveRequest(t.address, t.request) == t.status; }});
    }
  }
  const auto rows = bench::Measure(series, n, rounds);
  std::printf("%-40s %10s %10s %10s\n", "row", "p50 us", "p99 us", "req/s");
  for (const auto& r : rows) std::printf("%-40s %10.1f %10.1f %10.0f\n", r.name.c_str(), r.p50_us, r.p99_us, r.rps);
  for (std::size_t i = 0; i < rows.size(); i += 4) {
    std::printf("ratios (%s): httpd/beast req/s %.2f, admin state/httpd req/s %.2f, admin page/httpd req/s %.2f\n",
                i == 0 ? "1 client" : "8 clients", rows[i + 1].rps / rows[i].rps, rows[i + 2].rps / rows[i + 1].rps,
                rows[i + 3].rps / rows[i + 1].rps);
  }

  constexpr int kIdle = 1000;
  const long admin_kib = IdleCostKiB(admin, kIdle);
  const long beast_kib = IdleCostKiB(beast_sync, kIdle);
  std::printf("idle keep-alive connections: %d\n", kIdle);
  std::printf("  admin server: RssAnon +%ld KiB, %.2f KiB per connection\n", admin_kib, admin_kib / double(kIdle));
  std::printf("  beast sync:   RssAnon +%ld KiB, %.2f KiB per connection\n", beast_kib, beast_kib / double(kIdle));
  cancel();
  serving.join();
  if (plugin::DetectPrivilege().can_switch_uid) {
    MeasureSaves(argc > 3 ? std::atoi(argv[3]) : 200, rounds);
  } else {
    std::printf("saves: skipped (plugins need root or CAP_SETUID, CAP_SETGID and CAP_CHOWN)\n");
  }
  std::fflush(stdout);
  std::_Exit(0);  // the beast floor's threads are never joined
}

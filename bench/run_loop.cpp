// Idle cost and memory of a running connector.
//
//   bench_run_loop [idle seconds, default 60]
//
// 1. Idle: the release `connector run`, paired with the development
//    middleware (both separate processes) on a local nats-server, is left
//    alone: its CPU time and resident memory over the idle period. The floor
//    beside it is nats-server's own CPU time over the same window.
// 2. An hour of duties in seconds: the same run loop in this process with
//    every period divided by 1200 (report 25 ms, job poll 12.5 ms,
//    configuration check 2.5 ms), so 120 reports, 240 polls and 1200 checks
//    run; this process's resident memory after the first tenth and at the end.
#include <fcntl.h>

#include <cstring>
#include <sstream>

#include "agent/run.h"
#include "local_nats_server.h"

namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// CPU seconds (user + system) a process has used.
double CpuSeconds(pid_t pid) {
  const std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A memory figure of /proc/<pid>/status in KiB: "VmRSS" (all resident
// pages, shared library text included) or "RssAnon" (the process's own heap
// and stacks).
long StatusKiB(const std::string& pid, const std::string& field) {
  std::istringstream status(Slurp("/proc/" + pid + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Proportional set size in KiB: resident pages, shared ones divided among
// the processes that map them.
long PssKiB(const std::string& pid) {
  std::istringstream rollup(Slurp("/proc/" + pid + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return -1;
}

pid_t Spawn(std::vector<std::string> args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Starts the development middleware and returns its pid and pairing code.
std::pair<pid_t, std::string> StartMiddleware(const std::string& nats_url) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  const pid_t pid = Spawn({BENCH_MIDDLEWARE, "--nats", nats_url}, out[1]);
  ::close(out[1]);
  std::string text;
  char buf[256];
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "pairing code: ";
  if (!text.starts_with(prefix)) {
    std::fprintf(stderr, "the middleware did not start\n");
    std::exit(1);
  }
  return {pid, text.substr(prefix.size(), text.find('\n') - prefix.size())};
}

std::string PairedConfig(const std::string& dir, const std::string& ws_url, const std::string& code) {
  const std::string config = dir + "/c.yaml";
  std::ofstream(config) << "middleware_url: " << ws_url << "\nstate_dir: " << dir << "/state\n"
                        << "providers:\n    - kind: gitea\n      base_url: https://git.example\n"
                        << "      repos: [acme/api, acme/web]\n      token_env: BENCH_TOKEN\n";
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int status = 0;
  ::waitpid(Spawn({BENCH_CONNECTOR, "pair", "--config", config, "--code", code}, quiet), &status, 0);
  ::close(quiet);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pairing failed\n");
    std::exit(1);
  }
  return config;
}

void Idle(const bench::Server& server, const std::string& config, int seconds) {
  const pid_t run = Spawn({BENCH_CONNECTOR, "run", "--config", config});
  std::this_thread::sleep_for(3s);  // start-up, first report and poll
  const std::string pid = std::to_string(run);
  const long rss_start = StatusKiB(pid, "VmRSS");
  const double cpu_start = CpuSeconds(run), server_start = CpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds(run) - cpu_start;
  const double server_cpu = CpuSeconds(server.pid()) - server_start;
  const long rss_end = StatusKiB(pid, "VmRSS");
  const long anon_end = StatusKiB(pid, "RssAnon");
  const long pss_end = PssKiB(pid);
  Stop(run);
  std::printf("idle %ds: connector CPU %.2f s (%.3f%%), nats-server CPU %.2f s (%.3f%%)\n",
              seconds, cpu, 100 * cpu / seconds, server_cpu, 100 * server_cpu / seconds);
  std::printf("idle resident memory (VmRSS): %.1f MiB after start, %.1f MiB after %d s\n",
              rss_start / 1024.0, rss_end / 1024.0, seconds);
  std::printf("  of which its own (RssAnon) %.1f MiB; proportional (Pss) %.1f MiB\n",
              anon_end / 1024.0, pss_end / 1024.0);
}

void HourOfDuties(const std::string& config) {
  agent::RunTimes times;
  times.report = 25ms;
  times.jobs = 12500us;
  times.config_check = 2500us;
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::jthread run([&, ctx = ctx] { (void)agent::Run(ctx, config, "v0.7.4", {}, times); });
  // Heap and stacks of this process, every simulated 6 minutes.
  std::vector<long> anon;
  for (int tenth = 0; tenth < 10; ++tenth) {
    std::this_thread::sleep_for(300ms);
    anon.push_back(StatusKiB("self", "RssAnon"));
  }
  stop();
  run.join();
  std::printf("an hour of duties, own resident memory (RssAnon) every 6 min, MiB:");
  for (long kib : anon) std::printf(" %.1f", kib / 1024.0);
  std::printf("\ngrowth over the last 54 min: %+.1f%%\n",
              100.0 * (anon.back() - anon.front()) / anon.front());
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  ::setenv("BENCH_TOKEN", "bench-token", 1);
  bench::Server server;
  auto [middleware, code] = StartMiddleware(server.NatsUrl());
  char dir_template[] = "/tmp/bench-run-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string config = PairedConfig(dir, server.WsUrl(), code);
  Idle(server, config, idle_seconds);
  HourOfDuties(config);
  Stop(middleware);
  std::filesystem::remove_all(dir);
}

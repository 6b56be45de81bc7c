// tools/call round trips through the plugin channel (Conn), against a
// compiled peer and the Python echo plugin, beside the floor: a raw pipe
// ping-pong of the same sizes with the same compiled peer.
//
//   bench_plugin_channel [small calls, default 20000]
//
// Prints calls per second and latency (p50, p99) for sequential calls and for
// 32 concurrent callers, bytes per second for 1 MiB results, and the ratios
// to the floor.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plugin/channel.h"
#include "plugin/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kSmall = 16;
constexpr std::size_t kLarge = 1 << 20;

struct Stats {
  double calls_per_s;
  double p50_us;
  double p99_us;
  double bytes_per_s;
};

Stats Summarise(std::vector<double> latencies_us, double seconds, std::size_t bytes_each) {
  std::sort(latencies_us.begin(), latencies_us.end());
  const std::size_t n = latencies_us.size();
  return {n / seconds, latencies_us[n / 2], latencies_us[std::min(n - 1, n * 99 / 100)],
          n * static_cast<double>(bytes_each) / seconds};
}

void Print(const char* name, const Stats& s) {
  std::printf("%-44s %10.0f calls/s  p50 %8.1f us  p99 %8.1f us  %8.1f MB/s\n", name,
              s.calls_per_s, s.p50_us, s.p99_us, s.bytes_per_s / 1e6);
}

std::unique_ptr<plugin::Process> StartPeer(const std::string& path, std::vector<std::string> args) {
  plugin::Spec spec;
  spec.path = path;
  spec.args = std::move(args);
  auto proc = plugin::Starter{}.Start(base::Context::Background(), spec);
  if (!proc) {
    std::fprintf(stderr, "start %s: %s\n", path.c_str(), proc.error().message().c_str());
    std::exit(1);
  }
  return std::move(*proc);
}

// The floor: one small line out, one line of `size` bytes back, on bare pipes.
Stats RawPingPong(std::size_t size, int calls) {
  auto peer = StartPeer(BENCH_PEER, {"--raw"});
  const std::string request = std::to_string(size) + "\n";
  std::vector<char> buf(size + 1);
  std::vector<double> lat;
  const auto begin = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (::write(peer->stdin_fd(), request.data(), request.size()) < 0) std::exit(1);
    std::size_t got = 0;
    while (got == 0 || buf[got - 1] != '\n') {
      const ssize_t n = ::read(peer->stdout_fd(), buf.data() + got, buf.size() - got);
      if (n <= 0) std::exit(1);
      got += static_cast<std::size_t>(n);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  peer->Stop();
  return Summarise(std::move(lat), seconds, size);
}

// tools/call through a Conn, from `callers` threads at once.
Stats ConnCalls(const std::string& path, std::vector<std::string> args, std::size_t size,
                int calls, int callers) {
  std::shared_ptr<plugin::Process> peer = StartPeer(path, std::move(args));
  auto conn = plugin::Conn::New(peer->stdout_fd(), peer->stdin_fd(), peer, nullptr);
  const json params = {{"name", size == kSmall ? "echo" : "big"},
                       {"arguments", {{"size", size}}}};
  std::vector<std::vector<double>> per_caller(callers);
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = c; i < calls; i += callers) {
          const auto t0 = Clock::now();
          auto result = conn->Call(base::Context::Background(), "tools/call", params);
          if (!result) {
            std::fprintf(stderr, "call: %s\n", result.error().message().c_str());
            std::exit(1);
          }
          per_caller[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  conn->Close();
  peer->Stop();
  std::vector<double> lat;
  for (auto& v : per_caller) lat.insert(lat.end(), v.begin(), v.end());
  return Summarise(std::move(lat), seconds, size);
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int large = std::max(20, small / 100);
  const std::vector<std::string> python = {"-B", BENCH_PYTHON_ECHO};

  const Stats raw = RawPingPong(kSmall, small);
  const Stats peer = ConnCalls(BENCH_PEER, {}, kSmall, small, 1);
  const Stats peer32 = ConnCalls(BENCH_PEER, {}, kSmall, small, 32);
  const Stats py = ConnCalls(BENCH_PYTHON, python, kSmall, small / 10, 1);
  const Stats py32 = ConnCalls(BENCH_PYTHON, python, kSmall, small / 10, 32);
  const Stats raw_large = RawPingPong(kLarge, large);
  const Stats peer_large = ConnCalls(BENCH_PEER, {}, kLarge, large, 1);
  const Stats py_large = ConnCalls(BENCH_PYTHON, python, kLarge, large / 4, 1);

  std::printf("16-byte results\n");
  Print("  raw pipe ping-pong (floor)", raw);
  Print("  Conn, compiled peer, sequential", peer);
  Print("  Conn, compiled peer, 32 callers", peer32);
  Print("  Conn, Python echo plugin, sequential", py);
  Print("  Conn, Python echo plugin, 32 callers", py32);
  std::printf("1 MiB results\n");
  Print("  raw pipe ping-pong (floor)", raw_large);
  Print("  Conn, compiled peer, sequential", peer_large);
  Print("  Conn, Python echo plugin, sequential", py_large);
  std::printf("ratio p50 Conn/raw, 16 B:   %.2f (target <= 3)\n", peer.p50_us / raw.p50_us);
  std::printf("ratio p50 Conn/raw, 1 MiB:  %.2f\n", peer_large.p50_us / raw_large.p50_us);
  // The mean suffers from every pause of a shared machine; the median call
  // shows what the channel itself sustains.
  std::printf("1 MiB throughput through Conn: %.0f MB/s mean, %.0f MB/s at p50 (target >= 500)\n",
              peer_large.bytes_per_s / 1e6, kLarge / peer_large.p50_us);
  return 0;
}

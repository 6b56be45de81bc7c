// Measuring ways of making requests in rounds: the series take turns, so a
// load change on the shared machine falls on every series alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Row {
  std::string name;
  double p50_us, p99_us, rps;
};

// One way of making requests: `one` makes one and says whether it worked.
struct Series {
  std::string name;
  int threads;
  std::function<bool()> one;
  std::vector<double> latencies_us{};
  double seconds = 0;
};

// Runs `one` `per_thread` times on each of the series' threads; a
// sequential series runs on the calling thread. The threads start their
// calls together, once all of them are running, so that no call is made
// and timed while some of the callers are still being started.
inline void RunRound(Series& s, int per_thread) {
  std::vector<std::vector<double>> lat(s.threads);
  std::latch started(s.threads);
  const auto run = [&](int t) {
    lat[t].reserve(per_thread);
    started.arrive_and_wait();
    for (int i = 0; i < per_thread; ++i) {
      const auto t0 = Clock::now();
      if (!s.one()) {
        std::fprintf(stderr, "%s: request failed\n", s.name.c_str());
        std::exit(1);
      }
      lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  };
  auto start = Clock::now();
  if (s.threads == 1) {
    run(0);
  } else {
    std::vector<std::thread> workers;
    for (int t = 0; t < s.threads; ++t) workers.emplace_back(run, t);
    started.wait();
    start = Clock::now();
    for (auto& w : workers) w.join();
  }
  s.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : lat) s.latencies_us.insert(s.latencies_us.end(), l.begin(), l.end());
}

inline Row Summarise(Series& s) {
  auto& all = s.latencies_us;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  return {s.name, at(0.50), at(0.99), static_cast<double>(all.size()) / s.seconds};
}

// `n` requests per series, in `rounds` rounds, after `warmup` of each.
inline std::vector<Row> Measure(std::vector<Series>& series, int n, int rounds, int warmup = 200) {
  for (auto& s : series) {
    for (int i = 0; i < warmup; ++i) s.one();
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : series) RunRound(s, std::max(1, n / rounds / s.threads));
  }
  std::vector<Row> rows;
  for (auto& s : series) rows.push_back(Summarise(s));
  return rows;
}

}  // namespace bench

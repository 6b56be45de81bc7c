// Counters, gauges and histograms with labels, kept for a scrape of
// /metrics.
//
// A family is registered once under its name (function-local statics at the
// places that count are the usual way) and lives as long as its registry;
// With() finds the metric of one set of label values, making it the first
// time, and the metric stays for good, so a caller may keep the reference.
// Counting is an atomic add: With() takes a shared lock and compares the
// values without copying them; only a new set of values allocates.
//
// A registry that is not enabled hands every caller one scratch metric per
// family, which no scrape shows (a reference kept from then stays the
// scratch one): the process-wide registry stays so unless `connector run`
// is asked to serve its health, which turns it on before anything counts,
// so a run without that pays one atomic add per count.
//
// Label values should come from a small set (operation names, configured
// slugs, outcomes): every set seen is kept.
//
// Safe for concurrent use.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound (ascending), plus one for
// everything above the last bound.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double value);

  struct Counts {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Counts Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  const std::span<const double> bounds_;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  virtual FamilySnapshot Snapshot() const = 0;

 private:
  const std::string name_;
  const std::string help_;

 protected:
  const std::string& help() const { return help_; }
};

// Orders label value sets of any string type alike, so that a lookup with
// views finds the stored texts.
struct LabelValuesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// The samples one metric contributes under `labels`.
void AppendSamples(const Counter& metric, const Labels& labels, std::vector<Sample>& out);
void AppendSamples(const Gauge& metric, const Labels& labels, std::vector<Sample>& out);
void AppendSamples(const Histogram& metric, const Labels& labels, std::vector<Sample>& out);

// A family of metrics of type M with N labels.
template <class M, std::size_t N>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, const std::array<std::string_view, N>& labels,
         const std::atomic<bool>& enabled, std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help)),
        enabled_(enabled),
        bounds_(std::move(bounds)),
        scratch_(Make()) {
    std::ranges::copy(labels, label_names_.begin());
    // A family without labels has one metric, shown from the start.
    if constexpr (N == 0) metrics_.emplace(std::array<std::string, 0>{}, Make());
  }

  M& With(const std::array<std::string_view, N>& values) {
    if (!enabled_.load(std::memory_order_relaxed)) return *scratch_;
    {
      std::shared_lock lock(mu_);
      if (auto it = metrics_.find(values); it != metrics_.end()) return *it->second;
    }
    std::array<std::string, N> key;
    std::ranges::copy(values, key.begin());
    std::unique_lock lock(mu_);
    std::unique_ptr<M>& metric = metrics_[std::move(key)];
    if (!metric) metric = Make();
    return *metric;
  }

  FamilySnapshot Snapshot() const override {
    FamilySnapshot out{.name = name(), .help = help(), .type = TypeOf()};
    std::shared_lock lock(mu_);
    for (const auto& [values, metric] : metrics_) {
      Labels labels;
      for (std::size_t i = 0; i < N; ++i) labels.emplace_back(label_names_[i], values[i]);
      AppendSamples(*metric, labels, out.samples);
    }
    return out;
  }

 private:
  std::unique_ptr<M> Make() const {
    if constexpr (std::is_same_v<M, Histogram>) {
      return std::make_unique<M>(bounds_);
    } else {
      return std::make_unique<M>();
    }
  }
  static Type TypeOf() {
    if constexpr (std::is_same_v<M, Counter>) return Type::kCounter;
    if constexpr (std::is_same_v<M, Gauge>) return Type::kGauge;
    return Type::kHistogram;
  }

  const std::atomic<bool>& enabled_;
  const std::vector<double> bounds_;
  std::array<std::string, N> label_names_;
  const std::unique_ptr<M> scratch_;
  mutable std::shared_mutex mu_;
  std::map<std::array<std::string, N>, std::unique_ptr<M>, LabelValuesLess> metrics_;
};

class Registry;

// A collector's registration; removing it waits for a scrape that is
// running it.
class Collection {
 public:
  Collection() = default;
  Collection(Registry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
  Collection(Collection&& other) noexcept;
  Collection& operator=(Collection&& other) noexcept;
  ~Collection();

 private:
  Registry* registry_ = nullptr;
  std::uint64_t id_ = 0;
};

class Registry {
 public:
  explicit Registry(bool enabled = true) : enabled_(enabled) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registering a name again returns the family already there; the kind
  // and label count must match (a mismatch is a bug and aborts).
  template <std::size_t N>
  Family<Counter, N>& Counters(std::string name, std::string help,
                               const std::array<std::string_view, N>& labels) {
    return Add<Counter, N>(std::move(name), std::move(help), labels, {});
  }
  template <std::size_t N>
  Family<Gauge, N>& Gauges(std::string name, std::string help,
                           const std::array<std::string_view, N>& labels) {
    return Add<Gauge, N>(std::move(name), std::move(help), labels, {});
  }
  template <std::size_t N>
  Family<Histogram, N>& Histograms(std::string name, std::string help,
                                   const std::array<std::string_view, N>& labels,
                                   std::vector<double> bounds) {
    return Add<Histogram, N>(std::move(name), std::move(help), labels, std::move(bounds));
  }

  // Families computed at each scrape (states read from their owner). The
  // collector runs on the scraping thread for as long as the returned
  // handle lives.
  using Collector = std::function<std::vector<FamilySnapshot>()>;
  [[nodiscard]] Collection Collect(Collector collector);

  // Every family with its samples, by name.
  std::vector<FamilySnapshot> Snapshot() const;

  void Enable(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  friend class Collection;
  template <class M, std::size_t N>
  Family<M, N>& Add(std::string name, std::string help, const std::array<std::string_view, N>& labels,
                    std::vector<double> bounds) {
    std::lock_guard lock(mu_);
    std::unique_ptr<FamilyBase>& family = families_[name];
    if (!family) {
      family = std::make_unique<Family<M, N>>(std::move(name), std::move(help), labels, enabled_,
                                              std::move(bounds));
    }
    auto* typed = dynamic_cast<Family<M, N>*>(family.get());
    if (typed == nullptr) Mismatch(family->name());
    return *typed;
  }
  [[noreturn]] static void Mismatch(const std::string& name);
  void Remove(std::uint64_t id);

  std::atomic<bool> enabled_;
  mutable std::mutex mu_;  // guards families_
  std::map<std::string, std::unique_ptr<FamilyBase>, std::less<>> families_;
  mutable std::mutex collectors_mu_;  // held while collectors run
  std::map<std::uint64_t, Collector> collectors_;
  std::uint64_t next_id_ = 1;
};

// The process-wide registry, where the connector's modules count; off until
// enabled.
Registry& Process();

}  // namespace metrics

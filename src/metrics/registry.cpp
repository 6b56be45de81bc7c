/*
 * Implements the histogram's buckets, the turning of each metric kind into exposition samples, and
 * collector registration handles. It also builds the snapshot that merges registered families with
 * collector output and sorts it by name.
 */
#include "metrics/registry.h"

#include <cstdio>
#include <cstdlib>

namespace metrics {

// The span is not copied; the bounds vector kept by the Family that makes the histogram backs it.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double value) {
  // lower_bound picks the first bound not below the value, so a value equal to a bound counts in
  // that bound's bucket. With bounds {1, 5}, 5 goes to index 1 and 7 to index 2, the bucket above
  // every bound.
  const auto at = std::ranges::lower_bound(bounds_, value);
  buckets_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Counts Histogram::Read() const {
  Counts counts;
  counts.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  // Per-bucket counts become running totals: counts {2, 0, 3} give {2, 2, 5}, and the last total
  // is the number of observations.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    counts.cumulative.push_back(running);
  }
  counts.sum = sum_.load(std::memory_order_relaxed);
  return counts;
}

void AppendSamples(const Counter& metric, const Labels& labels, std::vector<Sample>& out) {
  out.push_back({.labels = labels, .value = static_cast<double>(metric.Value())});
}

void AppendSamples(const Gauge& metric, const Labels& labels, std::vector<Sample>& out) {
  out.push_back({.labels = labels, .value = metric.Value()});
}

void AppendSamples(const Histogram& metric, const Labels& labels, std::vector<Sample>& out) {
  const Histogram::Counts counts = metric.Read();
  const std::span<const double> bounds = metric.bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    Labels with_le = labels;
    // Each bucket carries the metric's labels plus "le"; the last one is "+Inf", whose count
    // equals _count.
    with_le.emplace_back("le", i < bounds.size() ? FormatValue(bounds[i]) : "+Inf");
    out.push_back({.suffix = "_bucket",
                   .labels = std::move(with_le),
                   .value = static_cast<double>(counts.cumulative[i])});
  }
  out.push_back({.suffix = "_sum", .labels = labels, .value = counts.sum});
  out.push_back(
      {.suffix = "_count", .labels = labels, .value = static_cast<double>(counts.cumulative.back())});
}

Collection::Collection(Collection&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

// The collector this handle held is removed first, and the moved-from handle is left empty so its
// destructor removes nothing.
Collection& Collection::operator=(Collection&& other) noexcept {
  if (this != &other) {
    if (registry_ != nullptr) registry_->Remove(id_);
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Collection::~Collection() {
  if (registry_ != nullptr) registry_->Remove(id_);
}

Collection Registry::Collect(Collector collector) {
  std::lock_guard lock(collectors_mu_);
  const std::uint64_t id = next_id_++;
  collectors_.emplace(id, std::move(collector));
  return Collection(this, id);
}

void Registry::Remove(std::uint64_t id) {
  std::lock_guard lock(collectors_mu_);
  collectors_.erase(id);
}

std::vector<FamilySnapshot> Registry::Snapshot() const {
  std::vector<FamilySnapshot> out;
  {
    std::lock_guard lock(mu_);
    // The two locks are taken one after the other, never together.
    for (const auto& [name, family] : families_) out.push_back(family->Snapshot());
  }
  {
    std::lock_guard lock(collectors_mu_);
    for (const auto& [id, collect] : collectors_) {
      for (FamilySnapshot& family : collect()) out.push_back(std::move(family));
    }
  }
  // The stable sort keeps registered families ahead of collected ones with the same name, in their
  // existing order.
  std::ranges::stable_sort(out, {}, &FamilySnapshot::name);
  return out;
}

void Registry::Mismatch(const std::string& name) {
  std::fprintf(stderr, "metrics: %s registered again as another kind of family\n", name.c_str());
  std::abort();
}

Registry& Process() {
  static Registry registry(false);
  return registry;
}

}  // namespace metrics

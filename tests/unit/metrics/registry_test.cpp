/*
 * Checks Registry. Families are created by name and kind and hand out one metric per set of label
 * values. Snapshot lists families by name, with samples ordered by label values, and includes
 * families from a live Collect handle. Histograms report cumulative buckets, _sum and _count. A
 * disabled registry hands every With the same scratch metric and shows no samples. Registering a
 * name again with another kind or label count aborts, and counting from many threads during
 * scrapes loses no increments.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace metrics {
namespace {

// Linear search by name; returns null when the family is absent, which callers assert against.
const FamilySnapshot* Find(const std::vector<FamilySnapshot>& families, std::string_view name) {
  for (const FamilySnapshot& family : families) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

TEST(Registry, OneMetricPerSetOfLabelValues) {
  Registry registry;
  auto& calls = registry.Counters<2>("calls_total", "Calls.", {"slug", "outcome"});
  Counter& ok = calls.With({"a", "ok"});
  // The same values give back the same Counter object, so a handle can be kept and reused.
  EXPECT_EQ(&calls.With({"a", "ok"}), &ok);
  EXPECT_NE(&calls.With({"a", "error"}), &ok);
  EXPECT_NE(&calls.With({"b", "ok"}), &ok);
  // The values are compared whole: "a","ok" is not "ao","k".
  EXPECT_NE(&calls.With({"ao", "k"}), &ok);
  ok.Inc();
  ok.Inc(2);
  calls.With({"b", "ok"}).Inc();
  // Registering the name again gives the same family.
  EXPECT_EQ(&registry.Counters<2>("calls_total", "Calls.", {"slug", "outcome"}), &calls);

  const auto families = registry.Snapshot();
  const FamilySnapshot* family = Find(families, "calls_total");
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->type, Type::kCounter);
  // There are four samples: a/ok, a/error, b/ok and ao/k, since every With made a metric even if
  // it was never incremented. The order is a/error, a/ok, ao/k, b/ok, because "a" sorts before
  // "ao".
  ASSERT_EQ(family->samples.size(), 4u);
  // Ordered by label values.
  EXPECT_EQ(family->samples[0].labels, (Labels{{"slug", "a"}, {"outcome", "error"}}));
  EXPECT_EQ(family->samples[0].value, 0);
  EXPECT_EQ(family->samples[1].labels, (Labels{{"slug", "a"}, {"outcome", "ok"}}));
  // 1 from Inc() plus 2 from Inc(2) gives 3.
  EXPECT_EQ(family->samples[1].value, 3);
  EXPECT_EQ(family->samples[3].labels, (Labels{{"slug", "b"}, {"outcome", "ok"}}));
  EXPECT_EQ(family->samples[3].value, 1);
}

TEST(Registry, FamiliesComeByNameWithCollectedOnes) {
  Registry registry;
  registry.Gauges<0>("m_gauge", "G.", {}).With({}).Set(2.5);
  registry.Counters<0>("b_total", "B.", {}).With({}).Inc();
  std::vector<std::string> names;
  {
    // The collector's families appear in Snapshot only while the returned Collection lives, and
    // they are merged into the name order.
    const Collection collected = registry.Collect([] {
      return std::vector<FamilySnapshot>{{.name = "c_now", .help = "C.", .type = Type::kGauge,
                                          .samples = {{.value = 7}}}};
    });
    for (const auto& family : registry.Snapshot()) names.push_back(family.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b_total", "c_now", "m_gauge"}));
  }
  // A family without labels shows its one metric before anything counts.
  registry.Counters<0>("a_total", "A.", {});
  EXPECT_EQ(Find(registry.Snapshot(), "a_total")->samples.size(), 1u);
  // Gone with its handle.
  names.clear();
  for (const auto& family : registry.Snapshot()) names.push_back(family.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a_total", "b_total", "m_gauge"}));
  EXPECT_EQ(Find(registry.Snapshot(), "m_gauge")->samples.at(0).value, 2.5);
}

TEST(Registry, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  Registry registry;
  auto& took = registry.Histograms<1>("took_seconds", "Took.", {"slug"}, {0.1, 1, 10});
  Histogram& h = took.With({"a"});
  // Bounds are inclusive. The ≤0.1 bucket has 0.05 and 0.1, giving 2. ≤1 adds 0.5 and 1.0, giving
  // 4. ≤10 adds 3 and 10, giving 6. +Inf adds 11 and 500, giving 8. The sum is 0.05 + 0.1 + 0.5 +
  // 1 + 3 + 10 + 11 + 500 = 525.65.
  for (double v : {0.05, 0.1, 0.5, 1.0, 3.0, 10.0, 11.0, 500.0}) h.Observe(v);
  const auto families = registry.Snapshot();
  const FamilySnapshot* family = Find(families, "took_seconds");
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->type, Type::kHistogram);
  struct Expect {
    std::string suffix, le;
    double value;
  } expected[] = {{"_bucket", "0.1", 2},  {"_bucket", "1", 4},    {"_bucket", "10", 6},
                  {"_bucket", "+Inf", 8}, {"_sum", "", 525.65}, {"_count", "", 8}};
  ASSERT_EQ(family->samples.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Sample& s = family->samples[i];
    EXPECT_EQ(s.suffix, expected[i].suffix) << i;
    Labels labels = {{"slug", "a"}};
    // Bucket samples carry le after the family's own labels; _sum and _count carry only the
    // family's labels.
    if (!expected[i].le.empty()) labels.emplace_back("le", expected[i].le);
    EXPECT_EQ(s.labels, labels) << i;
    EXPECT_DOUBLE_EQ(s.value, expected[i].value) << i;
  }
}

TEST(Registry, ADisabledRegistryCountsNothingItShows) {
  // Passing false starts the registry disabled.
  Registry registry(false);
  auto& calls = registry.Counters<1>("calls_total", "Calls.", {"slug"});
  Counter& scratch = calls.With({"a"});
  // While disabled, different label values return the same object, so nothing is kept per label
  // set.
  EXPECT_EQ(&calls.With({"b"}), &scratch);
  scratch.Inc();
  EXPECT_TRUE(Find(registry.Snapshot(), "calls_total")->samples.empty());
  // After Enable, increments count. The earlier scratch Inc is not carried over, so the value is
  // 1.
  registry.Enable(true);
  calls.With({"a"}).Inc();
  const auto samples = Find(registry.Snapshot(), "calls_total")->samples;
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].value, 1);
}

TEST(RegistryDeathTest, ANameRegisteredAsAnotherKindIsABug) {
  Registry registry;
  registry.Counters<1>("x", "X.", {"a"});
  // Both a different kind and a different label count under an existing name abort with the same
  // message.
  EXPECT_DEATH(registry.Gauges<1>("x", "X.", {"a"}), "x registered again");
  EXPECT_DEATH(registry.Counters<2>("x", "X.", {"a", "b"}), "x registered again");
}

// Many threads count into new and shared label sets while another scrapes;
// nothing is lost (and ThreadSanitizer sees no race).
TEST(Registry, ConcurrentCountingLosesNothing) {
  Registry registry;
  auto& calls = registry.Counters<1>("calls_total", "Calls.", {"slug"});
  auto& took = registry.Histograms<1>("took_seconds", "Took.", {"slug"}, {1, 2});
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<bool> done{false};
  // Snapshots run in a loop the whole time, so reads overlap the writes.
  std::jthread scraper([&] {
    while (!done) (void)registry.Snapshot();
  });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        const std::string own = "own" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          calls.With({"shared"}).Inc();
          calls.With({own}).Inc();
          took.With({"shared"}).Observe(i % 3);
        }
      });
    }
  }
  // The workers vector has left scope, so every jthread has joined before done is set and the
  // final snapshot is taken.
  done = true;
  const auto families = registry.Snapshot();
  const auto& samples = Find(families, "calls_total")->samples;
  // Eight label sets of the form own<t>, plus the shared one.
  ASSERT_EQ(samples.size(), kThreads + 1u);
  for (const Sample& s : samples) {
    // shared got kEach from every thread, 8 × 2000 = 16000; each own set got 2000.
    EXPECT_EQ(s.value, s.labels[0].second == "shared" ? kThreads * kEach : kEach) << s.labels[0].second;
  }
  const auto& histogram = Find(families, "took_seconds")->samples;
  EXPECT_EQ(histogram.back().suffix, "_count");
  // Every Observe counts once, for 16000 in all.
  EXPECT_EQ(histogram.back().value, kThreads * kEach);
}

}  // namespace
}  // namespace metrics

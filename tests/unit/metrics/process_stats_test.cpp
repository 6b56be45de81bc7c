/*
 * Checks three things: parsing of kB lines in a Linux status text, that ReadProcessStats tracks
 * this process's open descriptors and memory, and that ProcessFamilies turns those stats into
 * metric families.
 */
#include "metrics/process_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "metrics/process_stats_linux.h"

namespace metrics {
namespace {

TEST(ProcessStats, ReadsKilobyteLinesOfTheStatusFile) {
  // VmRSSx comes before VmRSS to show the key must match a whole name, not a prefix; otherwise
  // VmRSS would read as 1 × 1024. Spaces before the number are allowed.
  const std::string status =
      "Name:\tconnector\nVmRSSx:\t1 kB\nVmRSS:\t   20480 kB\nRssAnon:\t  512 kB\nRssFile:\tmany kB\n"
      "Threads:\t4\n";
  struct Case {
    std::string key;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"VmRSS", 20480u * 1024},
      {"RssAnon", 512u * 1024},
      {"RssFile", std::nullopt},  // not a number
      {"Threads", std::nullopt},  // not in kB
      {"VmSwap", std::nullopt},   // absent
      {"Name", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusBytes(status, c.key), c.bytes) << c.key;
}

TEST(ProcessStats, FollowTheProcess) {
  const ProcessStats before = ReadProcessStats();
  ASSERT_TRUE(before.open_fds && before.resident_bytes && before.resident_anon_bytes);
  EXPECT_GT(*before.resident_bytes, 0u);
  EXPECT_LE(*before.resident_anon_bytes, *before.resident_bytes);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe opens two descriptors and is read before they are closed, so the count is two above
  // the earlier one.
  const ProcessStats during = ReadProcessStats();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(*during.open_fds, *before.open_fds + 2);

  const auto families = ProcessFamilies(during);
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name, "process_open_fds");
  EXPECT_EQ(families[0].samples.at(0).value, static_cast<double>(*during.open_fds));
  EXPECT_EQ(families[2].name, "process_resident_memory_bytes");
  // With no stats at all, no family is produced.
  EXPECT_TRUE(ProcessFamilies({}).empty());
}

}  // namespace
}  // namespace metrics

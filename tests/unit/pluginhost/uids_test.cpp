/*
 * Tests the allocator that gives each instance a numeric id, keeps the mapping in a JSON record on
 * disk and reads that record again on each call. Ids come from a range that starts at 61000: the
 * lowest number not in the record goes to the next new name, and a name already in the record
 * keeps its number. A record that cannot be parsed makes the allocator fail and leaves the file
 * untouched. Sixteen threads allocating at once must still get distinct, consecutive ids.
 */
#include "pluginhost/uids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace pluginhost {
namespace {

using testing_support::TempDir;

TEST(UidAllocatorTest, GivesTheSmallestFreeIdAndKeepsItForGood) {
  TempDir state;
  const std::string path = state.File("instances/uids.json");
  uidAllocator uids(path);
  EXPECT_EQ(uids.For("A").value(), 61000u);
  EXPECT_EQ(base::ParseJSON(base::ReadFile(path).value()).value(), (nlohmann::json{{"A", 61000}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The record is rewritten behind the allocator's back, and the calls that follow see it. With
  // 61000 and 61002 taken, B fills the gap at 61001 and D skips past C to 61003.
  base::WriteFileAtomic(path, R"({"A":61000,"C":61002})", 0600).value();
  EXPECT_EQ(uids.For("B").value(), 61001u);
  EXPECT_EQ(uids.For("D").value(), 61003u);
  // Asking again changes nothing, on disk either.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(uids.For("B").value(), 61001u);
  // A second lookup that rewrote the record would replace the file and change its inode, so an
  // equal inode shows the file was not written again.
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  // A new allocator (a restart) reads the same record.
  EXPECT_EQ(uidAllocator(path).For("C").value(), 61002u);
}

// A record that exists but cannot be read as one is never taken as empty:
// that would give ids that instances hold to others.
TEST(UidAllocatorTest, ADamagedRecordFailsInsteadOfStartingOver) {
  TempDir state;
  const std::string path = state.File("uids.json");
  for (const std::string text :
       {"{\"A\":610", "[]", R"({"A":-1})", R"({"A":"61000"})", R"({"A":4294967296})"}) {
    SCOPED_TRACE(text);
    base::WriteFileAtomic(path, text, 0600).value();
    auto got = uidAllocator(path).For("B");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "read instance uids: instance uid record " + path + " is damaged");
    // A failed allocation must leave the damaged bytes in place.
    EXPECT_EQ(base::ReadFile(path).value(), text);
  }
  // A directory standing at the record's path also fails rather than being read as an empty
  // record.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(uidAllocator(path).For("B").has_value());
}

TEST(UidAllocatorTest, ConcurrentStartsGetDistinctIds) {
  TempDir state;
  uidAllocator uids(state.File("instances/uids.json"));
  std::vector<std::uint32_t> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { got[i] = uids.For("I" + std::to_string(i)).value(); });
  }
  for (auto& t : threads) t.join();
  // Sixteen distinct ids whose largest is 61015 means they took exactly 61000 to 61015, with no
  // gaps and no repeats.
  EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()).size(), 16u);
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 61015u);
}

}  // namespace
}  // namespace pluginhost

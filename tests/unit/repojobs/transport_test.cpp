/*
 * Tests two helpers for moving files in chunks. ChunkFile reads a file in pieces and hands each
 * piece, base64-encoded, to a callback together with a sequence number and a last flag.
 * DownloadBundle asks a requester for numbered chunks of a job's bundle and writes their decoded
 * bytes to a path until a reply says last. A FakeRequester replays the scripted replies and
 * records what was sent.
 */
#include "repojobs/transport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "fake_requester.h"
#include "support/temp_dir.h"

namespace repojobs {
namespace {

// One call of the ChunkFile callback, kept so the test can check order, flags and content
// afterwards.
struct Sent {
  long long seq;
  std::string data;
  bool last;
};

TEST(ChunkFile, SplitsAtChunkBoundaries) {
  struct Case {
    std::size_t file_size;
    long long chunk;
    std::vector<std::size_t> want_sizes;
  };
  // A chunk of 0 or -1 falls back to kChunkSize, as the last two cases show. An empty file still
  // gives one empty chunk that is marked last.
  const std::vector<Case> cases = {
      {0, 4, {0}},
      {1, 4, {1}},
      {4, 4, {4}},
      {5, 4, {4, 1}},
      {12, 4, {4, 4, 4}},
      {1 << 20, 0, {kChunkSize, kChunkSize}},
      {kChunkSize + 1, -1, {kChunkSize, 1}},
  };
  testing_support::TempDir dir;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.file_size);
    std::string content(tc.file_size, '\0');
    // The bytes cycle through i*7 truncated to char, so they include zero and high bytes. A
    // dropped, repeated or reordered chunk changes the joined result.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = dir.Write("blob", content);
    std::vector<Sent> sent;
    ASSERT_TRUE(ChunkFile(path, tc.chunk, [&](long long seq, std::string data, bool last) {
      sent.push_back({seq, std::move(data), last});
      return base::Status{};
    }));
    ASSERT_EQ(sent.size(), tc.want_sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].seq, static_cast<long long>(i));
      // Only the final chunk may carry last, and sequence numbers start at 0 with no gaps.
      EXPECT_EQ(sent[i].last, i + 1 == sent.size());
      const std::string bytes = base::Base64Decode(sent[i].data).value();
      EXPECT_EQ(bytes.size(), tc.want_sizes[i]);
      joined += bytes;
    }
    EXPECT_EQ(joined, content);
    // Two equal chunks make up 1 << 20 bytes, so kChunkSize is 524288. Base64 of that is
    // ceil(524288 / 3) * 4 = 699052 characters.
    if (tc.file_size == 1 << 20) {
      EXPECT_EQ(sent[0].data.size(), 699052u);
    }
  }
}

// With chunks of 3 over 10 bytes, the callback refuses seq 1. ChunkFile stops after that second
// call and returns the callback's error unchanged.
TEST(ChunkFile, StopsAtTheFirstFailureAndReportsOpenErrors) {
  testing_support::TempDir dir;
  const std::string path = dir.Write("blob", std::string(10, 'x'));
  int calls = 0;
  auto sent = ChunkFile(path, 3, [&](long long seq, std::string, bool) -> base::Status {
    ++calls;
    if (seq == 1) return base::Failf("refused");
    return {};
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "refused");
  EXPECT_EQ(calls, 2);

  auto missing = ChunkFile(dir.File("none"), 3, [](long long, std::string, bool) {
    return base::Status{};
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open blob: open " + dir.File("none")))
      << missing.error().message();
}

// `n` empty chunks, then `final`.
std::vector<nlohmann::json> EmptyChunks(int n, const char* final) {
  // Each filler reply has empty data and last false, so only the parsed final reply can end the
  // download.
  std::vector<nlohmann::json> replies(n, nlohmann::json{{"data", ""}, {"last", false}});
  replies.push_back(nlohmann::json::parse(final));
  return replies;
}

TEST(DownloadBundle, WritesChunksUntilLast) {
  struct Case {
    std::string name;
    std::vector<nlohmann::json> replies;
    std::string want_file;  // when it succeeds
    std::string want_error;
  };
  // A reply without last counts as not last, and one without data counts as empty. "refused" has
  // no replies at all, so even chunk 0 is never answered.
  const std::vector<Case> cases = {
      {"chunks", {{{"data", base::Base64Encode("abc")}, {"last", false}},
                  {{"data", base::Base64Encode("defg")}, {"last", true}}}, "abcdefg", ""},
      {"empty bundle", {{{"last", true}}}, "", ""},
      {"bad base64", {{{"data", base::Base64Encode("abc")}}, {{"data", "@@@"}, {"last", true}}},
       "", "decode chunk 1: "},
      {"empty chunks between", {{{"data", ""}, {"last", false}},
                                {{"data", base::Base64Encode("abc")}},
                                {{"last", false}},
                                {{"data", base::Base64Encode("d")}, {"last", true}}},
       "abcd", ""},
      {"empty chunks up to the bound", EmptyChunks(kMaxEmptyChunksInARow, R"({"last": true})"), "",
       ""},
      {"empty chunks past the bound", EmptyChunks(kMaxEmptyChunksInARow + 1, R"({"last": true})"),
       "", "chunks 0 to 100 are all empty"},
      {"refused", {}, "", "no chunk 0"},
  };
  testing_support::TempDir dir;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    repojobs_test::FakeRequester requester;
    requester.downloads = tc.replies;
    // The stale content must be replaced: the empty bundle expects an empty file, not the old
    // text.
    const std::string path = dir.Write("bundle", "stale content");
    auto got = DownloadBundle(base::Context::Background(), requester, [] { return "access-1"; },
                              "job-9", path);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(base::ReadFile(path).value(), tc.want_file);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(tc.want_error)) << got.error().message();
    }
    // Every download request the fake saw must name the job.
    for (const auto& p : requester.Sent("data.cmd.connector_download")) {
      EXPECT_EQ(p.at("job_id"), "job-9");
    }
  }
}

}  // namespace
}  // namespace repojobs

#include "plugin/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugin {
namespace {

// A source that hands out `data` in pieces of at most `chunk` bytes.
LineReader::Source Chunks(std::string data, std::size_t chunk) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, std::size_t size) -> base::Result<std::size_t> {
    const std::size_t n = std::min({size, chunk, data.size() - *pos});
    data.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto item = reader.Next();
    if (!item) {
      out.push_back("error: " + item.error().message());
      return out;
    }
    if (item->kind == LineReader::Kind::kEnd) return out;
    const std::string prefix = item->kind == LineReader::Kind::kTooLong ? "too long: " : "";
    out.push_back(prefix + std::string(item->text));
  }
}

TEST(LineReaderTest, SplitsLines) {
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", "a\nbb\n", {"a", "bb"}},
      {"empty lines and carriage returns kept", "\n\r\nx\r\n", {"", "\r", "x\r"}},
      {"last line without line feed", "a\nlast", {"a", "last"}},
      {"nothing", "", {}},
      // Limit 8: seven bytes and the line feed fit, eight bytes do not.
      {"exactly at the limit", "1234567\nz\n", {"1234567", "z"}},
      {"one byte over", "12345678\nz\n", {"too long: 12345678", "z"}},
      {"far over, skipped to the next line", std::string(30, 'q') + "\nz\n",
       {"too long: qqqqqqqq", "z"}},
      {"over at the end", std::string(20, 'q'), {"too long: qqqqqqqq"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 3, 100}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      LineReader reader(Chunks(c.data, chunk), 2, 8);
      EXPECT_EQ(ReadAll(reader), c.lines);
    }
  }
}

TEST(LineReaderTest, GrowsOnlyForLongLines) {
  LineReader reader(Chunks(std::string(100, 'a') + "\nb\n", 1000), 16, 1024);
  EXPECT_EQ(reader.capacity(), 16u);
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.size(), 100u);
  EXPECT_EQ(reader.capacity(), 128u);

  LineReader short_lines(Chunks("a\nb\nc\n", 1000), 16, 1024);
  EXPECT_EQ(ReadAll(short_lines), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(short_lines.capacity(), 16u);
}

TEST(LineReaderTest, PassesSourceErrorsOn) {
  LineReader reader([](char*, std::size_t) -> base::Result<std::size_t> {
    return base::Failf("read: input/output error");
  }, 4, 8);
  EXPECT_EQ(ReadAll(reader), std::vector<std::string>{"error: read: input/output error"});
}

}  // namespace
}  // namespace plugin

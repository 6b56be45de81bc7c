#include "plugin/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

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

// A source that says "not yet" before every piece keeps the reader's place:
// lines cut by the pause come out whole.
TEST(LineReaderTest, KeepsItsPlaceWhenTheSourceHasNothingYet) {
  auto pieces = Chunks("first line\nsecond\nthird line\n", 3);
  auto ready = std::make_shared<bool>(false);
  LineReader reader(
      [pieces, ready](char* buf, std::size_t size) -> base::Result<std::size_t> {
        if (!std::exchange(*ready, !*ready)) return base::Fail(kWouldBlock);
        return pieces(buf, size);
      },
      4, 64);
  std::vector<std::string> lines;
  int pauses = 0;
  for (;;) {
    auto item = reader.Next();
    if (!item) {
      ASSERT_TRUE(item.error().Is(kWouldBlock));
      ++pauses;
      continue;
    }
    if (item->kind == LineReader::Kind::kEnd) break;
    lines.emplace_back(item->text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "third line"}));
  EXPECT_GT(pauses, 5);
}

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = base::UniqueFd(ends[0]);
    write = base::UniqueFd(ends[1]);
  }
  void Write(const std::string& data) const {
    ASSERT_EQ(::write(write.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  base::UniqueFd read;
  base::UniqueFd write;
};

std::string ReadText(FdSource& source, FdSource::Wait wait) {
  char buf[64];
  auto n = source.Read(buf, sizeof buf, wait);
  return n ? std::string(buf, *n) : "error: " + n.error().message();
}

TEST(FdSourceTest, WaysOfWaiting) {
  Pipe pipe;
  FdSource source(pipe.read.get(), {});
  EXPECT_EQ(ReadText(source, FdSource::Wait::kNoBlock), "error: nothing to read yet");
  pipe.Write("abc");
  EXPECT_EQ(ReadText(source, FdSource::Wait::kNever), "error: nothing to read yet");
  EXPECT_EQ(ReadText(source, FdSource::Wait::kNoBlock), "abc");
  // An interruption ends a wait in progress, and one made before the next.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.Interrupt();
  });
  EXPECT_EQ(ReadText(source, FdSource::Wait::kBlock), "error: read interrupted");
  interrupter.join();
  source.Interrupt();
  EXPECT_EQ(ReadText(source, FdSource::Wait::kBlock), "error: read interrupted");
  pipe.Write("d");
  EXPECT_EQ(ReadText(source, FdSource::Wait::kBlock), "d");
  pipe.write.Close();
  EXPECT_EQ(ReadText(source, FdSource::Wait::kBlock), "");
}

// Once the writer is reported gone, what the pipe holds is still read, and
// then the input ends although another process may hold the pipe open:
// quietly, or writing without pause (then at the latest after the drain
// limit).
TEST(FdSourceTest, AfterTheWriterIsGoneReadsWhatIsLeftThenEnds) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flooding holder" : "quiet holder");
    Pipe pipe;
    std::stop_source gone;
    FdSource source(pipe.read.get(), gone.get_token());
    pipe.Write("left\n");
    std::atomic<bool> done = false;
    std::jthread holder;
    if (flood) {
      holder = std::jthread([&] {
        sigset_t pipe_signal;  // the closed pipe fails the write instead
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const std::string chunk(4096, 'y');
        while (!done) (void)!::write(pipe.write.get(), chunk.data(), chunk.size());
      });
    }
    const auto begin = base::Clock::now();  // before the waiter's sleep starts
    std::jthread waiter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone.request_stop();
    });
    std::string read;
    char buf[4096];
    for (;;) {
      auto n = source.Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      read.append(buf, *n);
    }
    const auto took = base::Clock::now() - begin;
    done = true;
    pipe.read.Close();  // the flooding writer fails and stops
    EXPECT_TRUE(read.starts_with(flood ? "left\nyyyy" : "left\n")) << read.substr(0, 16);
    EXPECT_GE(took, std::chrono::milliseconds(50));
    EXPECT_LT(took, FdSource::kDrainLimit + std::chrono::seconds(1));
  }
}

// Reporting the writer gone while the source is destroyed never touches a
// descriptor that is closed, or already reused by the next one opened.
TEST(FdSourceTest, WriterGoneRacingTheEndTouchesNoClosedDescriptor) {
  Pipe pipe;
  for (int i = 0; i < 500; ++i) {
    std::stop_source gone;
    auto source = std::make_unique<FdSource>(pipe.read.get(), gone.get_token());
    std::latch start(2);
    std::jthread reporter([&] {
      start.arrive_and_wait();
      gone.request_stop();
    });
    start.arrive_and_wait();
    source.reset();
    Pipe next;  // likely takes the number of the source's eventfd
    reporter.join();
    ASSERT_EQ(::fcntl(next.read.get(), F_SETFL, O_NONBLOCK), 0);
    char c;
    ASSERT_EQ(::read(next.read.get(), &c, 1), -1) << "written into by a stale callback";
  }
}

}  // namespace
}  // namespace plugin

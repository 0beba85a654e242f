// Lines from many threads through the writer thread, with readers fast, stalled and gone.
#include "base/line_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace frontd {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Everything the read end gives until every writer has closed.
std::thread readAll(int fd, std::string& into) {
  return std::thread([fd, &into] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  });
}

std::string line(int thread, int index, size_t padding) {
  return "t" + std::to_string(thread) + " " + std::to_string(index) + " " +
         std::string(padding, 'x') + "\n";
}

// Each received line must be one that was written, whole; per thread in the order written.
// Gives the number of lines received per thread.
std::map<int, int> checkLines(const std::string& received, size_t padding) {
  std::map<int, int> lastIndex, count;
  std::istringstream lines(received);
  std::string text;
  while (std::getline(lines, text)) {
    int thread = -1, index = -1;
    std::string pad;
    std::istringstream fields(text);
    fields.ignore(1) >> thread >> index >> pad;
    EXPECT_EQ(text + "\n", line(thread, index, padding)) << "a broken line";
    auto last = lastIndex.find(thread);
    if (last != lastIndex.end()) {
      EXPECT_GT(index, last->second) << "out of order";
    }
    lastIndex[thread] = index;
    ++count[thread];
  }
  EXPECT_TRUE(received.empty() || received.back() == '\n');
  return count;
}

TEST(LineWriter, LinesOfManyThreadsArriveWholeAndInOrder) {
  Pipe pipe;
  std::string received;
  std::thread reader = readAll(pipe.read, received);
  constexpr int kThreads = 4, kLines = 500;
  {
    LineWriter writer(pipe.write, "test");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) writer.write(line(t, i, 40));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }  // the writer has written everything once destroyed
  ::close(std::exchange(pipe.write, -1));
  reader.join();
  const std::map<int, int> count = checkLines(received, 40);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count.at(t), kLines);
}

TEST(LineWriter, FlushWaitsForTheLinesWrittenSoFar) {
  Pipe pipe;
  LineWriter writer(pipe.write, "test");
  writer.write(line(0, 0, 10));
  writer.write(line(0, 1, 10));
  ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
  std::string received(256, '\0');
  received.resize(static_cast<size_t>(::read(pipe.read, received.data(), received.size())));
  EXPECT_EQ(received, line(0, 0, 10) + line(0, 1, 10));
}

// Nobody reads until all lines are handed over: the pipe fills, the writer thread waits in
// write(2), and the logging thread goes on, its lines past the buffer's limit dropped.
TEST(LineWriter, AStalledReaderHoldsUpNoLoggingThread) {
  Pipe pipe;
  constexpr size_t kPadding = 1000;
  constexpr int kLines = 3 * (LineWriter::kMaxPendingBytes / kPadding);
  std::string received;
  std::optional<std::thread> reader;
  {
    LineWriter writer(pipe.write, "test");
    for (int i = 0; i < kLines; ++i) writer.write(line(0, i, kPadding));
    reader.emplace(readAll(pipe.read, received));
  }
  ::close(std::exchange(pipe.write, -1));
  reader->join();
  const std::map<int, int> count = checkLines(received, kPadding);
  ASSERT_EQ(count.size(), 1u);
  EXPECT_LT(count.at(0), kLines);
  EXPECT_GE(count.at(0), static_cast<int>(LineWriter::kMaxPendingBytes / (kPadding + 10)));
}

// The reader has gone: the writes fail, and the process, whose SIGPIPE would end it, goes on.
TEST(LineWriter, AClosedReaderEndsNothing) {
  Pipe pipe;
  ::close(std::exchange(pipe.read, -1));
  {
    LineWriter writer(pipe.write, "test");
    for (int i = 0; i < 100; ++i) writer.write(line(0, i, 10));
  }
  LineWriter again(pipe.write, "test");
  again.write(line(0, 0, 10));
  SUCCEED();
}

}  // namespace
}  // namespace frontd

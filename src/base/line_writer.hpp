// Lines from many threads to one descriptor, written by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/per_thread.hpp"

namespace frontd {

// Lets threads hand over whole lines without waiting for the descriptor: each thread appends to
// a buffer of its own, under a lock that it shares with the writer thread only (held for the
// copy of one line, or to swap the buffer out), and the writer thread writes every buffer
// whole, so a slow or stalled reader of the descriptor holds up that thread alone. A thread's
// buffer that already holds kMaxPendingBytes takes no more lines until the writer has taken it:
// those lines are dropped; the first drop is logged at once ("NAME: the output is not keeping
// up: dropping lines") and the writer logs their number once it has written again ("NAME: N
// lines dropped: the output is not keeping up"). A write that fails (a closed pipe: SIGPIPE is
// blocked on the writer thread) is reported once ("NAME: write: broken pipe") and the lines are
// dropped until a write succeeds again. Lines leave in the order each thread wrote them; lines of
// different threads may leave in another order than they were written.
class LineWriter {
 public:
  static constexpr size_t kMaxPendingBytes = 1 << 20;

  // Starts the writer thread on fd, which the LineWriter does not own; name begins its log lines.
  LineWriter(int fd, std::string name);
  // Writes what is buffered, then stops the writer thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends line, which ends with its line feed. Any thread.
  void write(std::string_view line);
  // Waits until what the threads have appended so far is written, or timeout has passed (a
  // reader that does not read); whether it was written. Any thread but the writer's.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Pending {
    std::mutex mutex;
    std::string bytes;
  };

  void run();
  // Takes every thread's buffer in turn and writes it, then reports the lines dropped.
  void writePending(std::string& batch);
  void writeAll(std::string_view bytes);

  const int fd_;
  const std::string name_;
  PerThread<Pending> pending_;
  std::atomic<size_t> dropped_{0};
  bool failing_ = false;  // the writer thread's: the last write failed and was reported

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  bool wanted_ = false;
  bool stopping_ = false;
  uint64_t flushAsked_ = 0;  // flushes asked for, and the last one done
  uint64_t flushDone_ = 0;
  std::thread thread_;
};

}  // namespace frontd

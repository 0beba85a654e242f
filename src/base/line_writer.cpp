// The writer thread of whole lines.
#include "base/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/broken_pipe.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace frontd {

namespace {

constexpr std::chrono::milliseconds kGatherTime{10};

}  // namespace

// The thread starts inside the constructor and uses the other members at once; thread_ is declared
// last, so they are all initialised by then.
LineWriter::LineWriter(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    // Set under the lock so that the writer cannot test its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineWriter::write(std::string_view line) {
  Pending& pending = pending_.local();
  bool first = false;
  bool firstDrop = false;
  {
    std::lock_guard lock(pending.mutex);
    // A line longer than the limit is dropped even when the buffer is empty.
    if (pending.bytes.size() + line.size() > kMaxPendingBytes) {
      // fetch_add returns the count before this drop, so just one thread sees zero until the
      // writer resets the counter.
      firstDrop = dropped_.fetch_add(1, std::memory_order_relaxed) == 0;
    } else {
      first = pending.bytes.empty();
      pending.bytes.append(line);
    }
  }
  // Said at once: the writer thread, which counts the lines, may be stuck in write(2).
  if (firstDrop) {
    logLine(name_ + ": the output is not keeping up: dropping lines");
    return;
  }
  // Only the first line after the writer took the buffer wakes it; later ones go with it.
  if (!first) return;
  {
    std::lock_guard lock(wakeMutex_);
    wanted_ = true;
  }
  wake_.notify_one();
}

void LineWriter::run() {
  blockBrokenPipeSignal();
  std::string batch;
  for (;;) {
    bool stopping = false;
    uint64_t flushing = 0;
    {
      std::unique_lock lock(wakeMutex_);
      wake_.wait(lock, [this] { return wanted_ || stopping_ || flushAsked_ > flushDone_; });
      // Lines that come meanwhile go with these, without waking anyone: one write(2) per
      // gathering rather than one per line under load.
      wake_.wait_for(lock, kGatherTime, [this] { return stopping_ || flushAsked_ > flushDone_; });
      wanted_ = false;
      stopping = stopping_;
      // Noted before the buffers are taken, so a flush asked for during the write is not counted
      // as done. If 3 is noted and flush 4 arrives meanwhile, flushDone_ becomes 3 and the wait
      // condition starts another round at once.
      flushing = flushAsked_;
    }
    writePending(batch);
    {
      std::lock_guard lock(wakeMutex_);
      flushDone_ = flushing;
    }
    flushed_.notify_all();
    // Tested only after writing, so that lines appended before the stop still leave.
    if (stopping) return;
  }
}

bool LineWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wakeMutex_);
  const uint64_t asked = ++flushAsked_;
  wake_.notify_one();
  return flushed_.wait_for(lock, timeout, [&] { return flushDone_ >= asked; });
}

void LineWriter::writePending(std::string& batch) {
  pending_.forEach([&](Pending& pending) {
    {
      std::lock_guard lock(pending.mutex);
      // The batch is empty here, so the thread gets back an empty string and the lock is held for
      // the swap alone, not for the write.
      batch.swap(pending.bytes);
    }
    if (!batch.empty()) writeAll(batch);
    batch.clear();
  });
  if (size_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) {
    logLine(name_ + ": " + std::to_string(dropped) +
            " lines dropped: the output is not keeping up");
  }
}

void LineWriter::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      failing_ = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor is full: sleep until it takes bytes again instead of spinning.
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    // Saved first, because the calls below may change errno before the text is made.
    const int error = errno;
    if (error == EPIPE) discardBrokenPipeSignal();
    if (!failing_) logLine(name_ + ": write: " + systemErrorText(error));
    failing_ = true;
    return;
  }
}

}  // namespace frontd

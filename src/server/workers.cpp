// The worker threads.
#include "server/workers.hpp"

#include <sched.h>

#include <algorithm>
#include <string>
#include <system_error>

#include <asio/steady_timer.hpp>

#include "base/broken_pipe.hpp"
#include "base/log.hpp"

namespace frontd::server {

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned workerCountFor(unsigned cpus, std::uint64_t fileLimit) {
  std::uint64_t byLimit = std::max<std::uint64_t>(1, fileLimit / kDescriptorsPerWorker);
  return static_cast<unsigned>(std::min<std::uint64_t>(std::max(cpus, 1u), byLimit));
}

ConnectionCounts::ConnectionCounts(size_t workers, bool drainable)
    : counts_(workers), drainLists_(drainable ? workers : 0) {}

size_t ConnectionCounts::workerFor(size_t accepting) const {
  size_t least = accepting;
  int leastCount = counts_[accepting].load(std::memory_order_relaxed);
  int own = leastCount;
  for (size_t i = 0; i < counts_.size(); ++i) {
    int count = counts_[i].load(std::memory_order_relaxed);
    if (count < leastCount) {
      least = i;
      leastCount = count;
    }
  }
  return own - leastCount >= 2 ? least : accepting;
}

size_t ConnectionCounts::total() const {
  long sum = 0;
  for (const auto& count : counts_) sum += count.load();
  return sum > 0 ? static_cast<size_t>(sum) : 0;
}

void ConnectionCounts::whenAllClosed(std::function<void()> allClosed) {
  allClosed_ = std::move(allClosed);
  watching_.store(true);
  checkAllClosed();
}

// Sequentially consistent, so that of two connections closed at once on two workers at least
// one sees the other's count gone down.
void ConnectionCounts::release(size_t worker) {
  if (counts_[worker].fetch_sub(1) == 1 && watching_.load()) checkAllClosed();
}

void ConnectionCounts::checkAllClosed() {
  if (total() == 0 && !reported_.exchange(true)) allClosed_();
}

void connectionTaskEnded(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine(std::string("http: connection task failed: ") + x.what());
  } catch (...) {
    logLine("http: connection task failed");
  }
}

Result<WorkerPool> WorkerPool::create(unsigned count) {
  WorkerPool pool;
  try {
    for (unsigned i = 0; i < count; ++i) {
      auto worker = std::make_unique<Worker>();
      // A timer's service brings the context's reactor with it; no other service of a
      // worker's context opens a descriptor.
      asio::steady_timer reactorProbe(worker->context);
      pool.workers_.push_back(std::move(worker));
    }
  } catch (const std::system_error& e) {
    return Error("http: worker event loop: " + systemErrorText(e.code()));
  }
  return pool;
}

Result<WorkerPool::Threads> WorkerPool::run() {
  Threads threads(*this);
  try {
    for (auto& worker : workers_) {
      threads.threads_.emplace_back([ctx = &worker->context] {
        // A body spliced into a client's socket raises SIGPIPE when the client has gone
        // (splice(2) has no MSG_NOSIGNAL); blocked, the write fails with EPIPE instead. Every
        // worker blocks it from the start, so that what a write to a closed pipe does on a
        // worker (its log lines too) does not depend on whether it has spliced.
        blockBrokenPipeSignal();
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    return Error("http: worker thread: " + systemErrorText(e.code()));
  }
  return threads;
}

WorkerPool::Threads::~Threads() {
  if (threads_.empty()) return;
  for (auto& worker : pool_->workers_) worker->context.stop();
  for (auto& thread : threads_) thread.join();
  // The pool outlives what its tasks use (it is made first), so its loops, whose destruction
  // destroys those tasks, go here and not with the pool.
  pool_->workers_.clear();
}

}  // namespace frontd::server

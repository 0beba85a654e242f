// The worker threads.
#include "server/workers.hpp"

#include <sched.h>

#include <string>

#include "base/log.hpp"

namespace frontd::server {

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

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

WorkerPool::WorkerPool(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->thread = std::thread([ctx = &worker->context] { ctx->run(); });
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) worker->context.stop();
  for (auto& worker : workers_) worker->thread.join();
}

}  // namespace frontd::server

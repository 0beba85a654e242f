// The worker threads.
#include "server/workers.hpp"

#include <sched.h>

namespace frontd::server {

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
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

asio::io_context& WorkerPool::next() {
  asio::io_context& ctx = workers_[next_]->context;
  next_ = (next_ + 1) % workers_.size();
  return ctx;
}

}  // namespace frontd::server

// The worker threads: one io_context each, connections handed out round-robin.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace frontd::server {

// The number of CPUs this process may run on (sched_getaffinity), at least 1.
unsigned usableCpuCount();

// Starts count threads, each running its own io_context until the pool is destroyed; all of
// a connection's work then stays on the worker it was given to, so nothing in it needs a lock.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The next worker's io_context, round-robin; called from the accepting thread only.
  asio::io_context& next();

 private:
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t next_ = 0;
};

}  // namespace frontd::server

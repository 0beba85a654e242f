// The worker threads, one io_context each, and the connection counts that keep them level.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace frontd::server {

// The number of CPUs this process may run on (sched_getaffinity), at least 1.
unsigned usableCpuCount();

// The connections each worker serves. Every worker accepts on the one listening socket, and
// the kernel wakes whichever waits: a burst of connections can all land on one worker, and
// persistent connections stay where they landed. So the accepting worker keeps a connection
// unless it serves two or more connections more than the least busy worker, which then gets
// it. Thread-safe; the counts change once per connection, not per request.
class ConnectionCounts {
 public:
  // Counts one connection on its worker for as long as it lives: the connection keeps it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), worker_(other.worker_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (counts_) counts_->counts_[worker_].fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class ConnectionCounts;
    Ticket(ConnectionCounts* counts, size_t worker) : counts_(counts), worker_(worker) {}
    ConnectionCounts* counts_ = nullptr;
    size_t worker_ = 0;
  };

  explicit ConnectionCounts(size_t workers) : counts_(workers) {}
  // The worker that serves a connection that worker `accepting` has accepted.
  size_t workerFor(size_t accepting) const;
  Ticket admit(size_t worker) {
    counts_[worker].fetch_add(1, std::memory_order_relaxed);
    return Ticket(this, worker);
  }

 private:
  std::vector<std::atomic<int>> counts_;
};

// The completion of a connection's task. The tasks catch the handler's aborts themselves;
// anything else escaping one (out of memory) ends that connection only, with a log line.
void connectionTaskEnded(std::exception_ptr e);

// Starts count threads, each running its own io_context until the pool is destroyed; all of
// a connection's work then stays on the worker it was given to, so nothing in it needs a lock.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return workers_.size(); }
  asio::io_context& context(size_t i) { return workers_[i]->context; }

 private:
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace frontd::server

// The worker threads, one io_context each, and the connection counts that keep them level.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/error.hpp"
#include "server/drain.hpp"

namespace frontd::server {

// The number of CPUs this process may run on (sched_getaffinity), at least 1.
unsigned usableCpuCount();

// How many workers serve on cpus CPUs under a limit of fileLimit open descriptors: one per CPU,
// but no more than one per kDescriptorsPerWorker of the limit, and at least one. A worker's
// event loop holds three descriptors (its epoll instance, an eventfd that wakes it and a
// timerfd for its timers), so the loops take at most a quarter of the limit and the rest stays
// for connections: on 64 CPUs a limit of 256 runs 21 workers.
constexpr std::uint64_t kDescriptorsPerWorker = 12;
unsigned workerCountFor(unsigned cpus, std::uint64_t fileLimit);

// The connections each worker serves. Every worker accepts on the one listening socket, and
// the kernel wakes whichever waits: a burst of connections can all land on one worker, and
// persistent connections stay where they landed. So the accepting worker keeps a connection
// unless it serves two or more connections more than the least busy worker, which then gets
// it. Thread-safe; the counts change once per connection, not per request. When serving can
// be drained, each worker also has the list of its connections to drain.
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
      if (counts_) counts_->release(worker_);
    }
    // The list the connection joins to be drained, on its worker; null when serving is not
    // drained (or the ticket counts nothing).
    DrainList* drainList() const { return counts_ ? counts_->drainList(worker_) : nullptr; }

   private:
    friend class ConnectionCounts;
    Ticket(ConnectionCounts* counts, size_t worker) : counts_(counts), worker_(worker) {}
    ConnectionCounts* counts_ = nullptr;
    size_t worker_ = 0;
  };

  explicit ConnectionCounts(size_t workers, bool drainable = false);
  // The worker that serves a connection that worker `accepting` has accepted.
  size_t workerFor(size_t accepting) const;
  Ticket admit(size_t worker) {
    counts_[worker].fetch_add(1, std::memory_order_relaxed);
    return Ticket(this, worker);
  }
  // Worker `worker`'s drain list, used on its thread; null unless drainable.
  DrainList* drainList(size_t worker) {
    return drainLists_.empty() ? nullptr : &drainLists_[worker];
  }
  // The connections open on all workers.
  size_t total() const;
  // Calls allClosed once no connection is left: at once, or on the thread that closes the
  // last one. For when no new connection can come any more (the listener is closed).
  void whenAllClosed(std::function<void()> allClosed);

 private:
  void release(size_t worker);
  void checkAllClosed();

  std::vector<std::atomic<int>> counts_;
  std::vector<DrainList> drainLists_;
  std::function<void()> allClosed_;
  std::atomic<bool> watching_{false};
  std::atomic<bool> reported_{false};
};

// The completion of a connection's task. The tasks catch the handler's aborts themselves;
// anything else escaping one (out of memory) ends that connection only, with a log line.
void connectionTaskEnded(std::exception_ptr e);

// The workers' event loops, one io_context each, and the threads that run them. All of a
// connection's work stays on the worker it was given to, so nothing in it needs a lock.
class WorkerPool {
 public:
  // Runs each event loop on a thread of its own until destroyed, which stops the loops, waits
  // for the threads and then destroys the loops with the tasks still suspended on them (a
  // connection's record and its ticket go with its task): it must go before anything those
  // tasks use. The pool is spent then.
  class Threads {
   public:
    Threads(Threads&&) = default;
    Threads& operator=(Threads&&) = delete;
    ~Threads();

   private:
    friend class WorkerPool;
    explicit Threads(WorkerPool& pool) : pool_(&pool) {}
    WorkerPool* pool_;
    std::vector<std::thread> threads_;
  };

  // Creates count event loops, each with its reactor: Asio would otherwise create a context's
  // reactor (and its descriptors) with the context's first socket or timer, on the worker,
  // where a failure could only throw. Errors read like "http: worker event loop: too many open
  // files".
  static Result<WorkerPool> create(unsigned count);
  WorkerPool(WorkerPool&&) = default;
  WorkerPool& operator=(WorkerPool&&) = delete;

  size_t size() const { return workers_.size(); }
  asio::io_context& context(size_t i) { return workers_[i]->context; }

  // Starts the threads. Errors read like "http: worker thread: resource temporarily
  // unavailable"; the threads started before the failure are stopped again.
  Result<Threads> run();

 private:
  WorkerPool() = default;
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace frontd::server

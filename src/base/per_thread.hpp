// One value per thread, written by its thread without a lock and read by anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace frontd {

// A T for each thread that asks for one, so that threads count without sharing a cache line
// or a lock, and a reader visits them all. A thread's T is made at its first local() (the only
// allocation) and lives as long as the PerThread, also after its thread has ended. local() and
// forEach may run on any threads at once: what forEach touches while a thread writes must be
// made for that (relaxed atomics, or a lock of the T's own). A thread keeps the T of the last
// PerThread<T> it used, so each T type is meant for one PerThread at a time (a thread that
// alternated between two would get a fresh T at each change).
template <class T>
class PerThread {
 public:
  PerThread() : id_(nextId()) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  ~PerThread() {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr;) {
      delete std::exchange(node, node->next);
    }
  }

  T& local() {
    thread_local Slot slot;
    if (slot.owner != id_) slot = Slot{id_, add()};
    return *slot.value;
  }

  template <class Visit>
  void forEach(Visit visit) const {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) {
      visit(node->value);
    }
  }

 private:
  struct Node {
    T value;
    Node* next = nullptr;
  };
  // Which PerThread the thread's value belongs to: ids are never reused, addresses might be.
  struct Slot {
    uint64_t owner = 0;
    T* value = nullptr;
  };

  T* add() {
    Node* node = new Node();
    node->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    return &node->value;
  }
  static uint64_t nextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const uint64_t id_;
  std::atomic<Node*> head_{nullptr};
};

}  // namespace frontd

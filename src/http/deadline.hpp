// A time limit on something a connection or a request waits for: one timer, re-armed without
// a wait of its own each time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace frontd::http {

// arm() sets the limit and the action that runs when it passes; disarm() or the next arm()
// replaces it, and the owner going does too. Re-arming is cheap: a wait already under way
// that ends no later than the new deadline is kept, and when it ends early it waits on for
// the rest, so a busy connection re-armed for every request starts a wait only now and then.
// The action runs on the executor, never inside arm(), at most once per arm(), and never
// once the limit has been replaced or the owner is gone. The wait holds only a small state
// of its own, not the owner, so the owner may go at any time. Used on one thread. Costs one
// allocation when made, and while armed one small operation in the event loop.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // executor is an io_context's (a worker's event loop): its timer then keeps a pointer to the
  // loop rather than a polymorphic executor, which an idle connection would carry for its life.
  explicit Deadline(const asio::any_io_executor& executor);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  void arm(Clock::duration limit, std::function<void()> onExpiry);
  void disarm();
  // An arm() whose action has neither run nor been replaced.
  bool armed() const;

 private:
  struct State;
  static void startWait(const std::shared_ptr<State>& state);
  static void woken(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace frontd::http

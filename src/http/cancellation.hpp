// A request's cancellation: fired once, when its client goes away or the request ends.
#pragma once

#include <functional>
#include <list>

namespace frontd::http {

// Observers run on the worker that owns the request, at fire(); none of this is thread-safe,
// and none of it needs to be: a request and all its tasks live on one worker.
class Cancellation {
 public:
  class Subscription;

  bool fired() const { return fired_; }
  // Runs every observer once; later calls do nothing.
  void fire();
  // Runs fn at fire(), or at once when already fired, unless the subscription is gone first.
  [[nodiscard]] Subscription onFire(std::function<void()> fn);

 private:
  bool fired_ = false;
  std::list<std::function<void()>> observers_;
};

// Unsubscribes when destroyed. Must not outlive its Cancellation.
class Cancellation::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  friend class Cancellation;
  Subscription(Cancellation* owner, std::list<std::function<void()>>::iterator it)
      : owner_(owner), it_(it) {}
  Cancellation* owner_ = nullptr;
  std::list<std::function<void()>>::iterator it_;
};

}  // namespace frontd::http

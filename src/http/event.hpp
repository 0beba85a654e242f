// The one wake-up of the tasks of a connection: "something changed, look again".
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace frontd::http {

// Waiters look at what they wait for, and wait only while it is not there; whoever changes it
// calls notify(). So that no change is ever missed:
// - notify() resumes every coroutine waiting at that moment, each through its own executor,
//   never inside notify() itself;
// - a notify() while nobody waits is kept, and the next wait() returns at once (two such
//   notifies give one early return: a look too many costs a check, never a missed change);
// - a wait whose coroutine is cancelled (per-operation cancellation, as when a coroutine it
//   belongs to is cancelled) ends at once with asio::error::operation_aborted, and the other
//   waiters wait on.
// wait() gives no error when notified. Everything runs on the one thread of the tasks that
// share the event; it must outlive every wait, and is destroyed with nobody waiting.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  asio::awaitable<std::error_code> wait() {
    if (pending_) {
      pending_ = false;
      co_return std::error_code();
    }
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this](auto handler) { enqueue(std::move(handler)); }, token);
    co_return ec;
  }

  void notify() {
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    for (auto& waiter : std::exchange(waiters_, {})) waiter->complete(std::error_code());
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
    uint64_t id = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    // The handler's cancellation slot is cleared only once the wait has left the event: a
    // slot must not be cleared from inside its own cancellation handler.
    void complete(std::error_code ec) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    Handler handler;
  };

  template <class Handler>
  void enqueue(Handler handler) {
    auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
    waiter->id = ++lastId_;
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      slot.assign([this, id = waiter->id](asio::cancellation_type) { cancel(id); });
    }
    waiters_.push_back(std::move(waiter));
  }

  // A cancellation that comes after notify() has resumed the wait finds nothing to do. Waits
  // are known by number, not by address, which a later wait may have taken over by then.
  void cancel(uint64_t id) {
    auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w->id == id; });
    if (it == waiters_.end()) return;
    std::unique_ptr<Waiter> taken = std::move(*it);
    waiters_.erase(it);
    taken->complete(asio::error::operation_aborted);
  }

  std::vector<std::unique_ptr<Waiter>> waiters_;
  uint64_t lastId_ = 0;
  bool pending_ = false;
};

}  // namespace frontd::http

// Time limits with one lazily re-armed timer.
#include "http/deadline.hpp"

#include <utility>

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>

#include "http/socket_stream.hpp"

namespace frontd::http {

namespace {

using Timer =
    asio::basic_waitable_timer<Deadline::Clock, asio::wait_traits<Deadline::Clock>, LoopExecutor>;

}  // namespace

struct Deadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(loopOf(executor)) {}
  Timer timer;
  Clock::time_point deadline;
  std::function<void()> onExpiry;  // set while armed
  bool armed = false;
  int waits = 0;  // waits started and not yet ended, cancelled ones included
};

Deadline::Deadline(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

Deadline::~Deadline() {
  disarm();
  // The wait under way ends now rather than at its expiry, and frees the state with it.
  state_->timer.cancel();
}

void Deadline::arm(Clock::duration limit, std::function<void()> onExpiry) {
  State& s = *state_;
  s.deadline = Clock::now() + limit;
  s.onExpiry = std::move(onExpiry);
  s.armed = true;
  if (s.waits == 0 || s.timer.expiry() > s.deadline) startWait(state_);
}

void Deadline::disarm() {
  state_->armed = false;
  state_->onExpiry = nullptr;
}

bool Deadline::armed() const { return state_->armed; }

// Setting the expiry cancels any wait under way; each wait's end looks at the state as it is
// then, so a cancelled one does no harm and the one that is due does the work.
void Deadline::startWait(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->deadline);
  ++state->waits;
  // At its own size: the block that Asio's recycling would hand over may be a frame's.
  state->timer.async_wait(
      asio::bind_allocator(ExactAllocator<void>(), [state](const std::error_code&) {
        --state->waits;
        woken(state);
      }));
}

void Deadline::woken(const std::shared_ptr<State>& state) {
  State& s = *state;
  if (!s.armed) return;
  if (Clock::now() < s.deadline) {
    if (s.waits == 0) startWait(state);
    return;
  }
  s.armed = false;
  std::function<void()> onExpiry = std::move(s.onExpiry);
  s.onExpiry = nullptr;
  onExpiry();
}

}  // namespace frontd::http

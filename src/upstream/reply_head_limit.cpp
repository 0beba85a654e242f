// The time a back-end has to connect and send its reply head.
#include "upstream/reply_head_limit.hpp"

#include "http/deadline.hpp"

namespace frontd::upstream {

// Shared with the body's reads under way, which may end after the relay has gone.
struct ReplyHeadLimit::State {
  State(std::chrono::seconds limit, const asio::any_io_executor& executor)
      : limit(limit), deadline(executor) {}

  void run() {
    if (stopped || expired) return;
    deadline.arm(limit, [this] {
      expired = true;
      cancel.fire();
    });
  }
  void hold() { deadline.disarm(); }

  std::chrono::seconds limit;
  http::Cancellation cancel;
  http::Cancellation::Subscription requestCancelled;
  http::Deadline deadline;
  bool stopped = false;
  bool expired = false;
};

class ReplyHeadLimit::HeldBody final : public http::Body {
 public:
  HeldBody(http::Body& inner, std::shared_ptr<State> state)
      : inner_(inner), state_(std::move(state)) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    // Only the state is touched once the read is back: the relay, and this body, may be gone.
    std::shared_ptr<State> state = state_;
    state->hold();
    http::IoResult got = co_await inner_.read(buf);
    state->run();
    co_return got;
  }
  void close() override { inner_.close(); }

 private:
  http::Body& inner_;
  std::shared_ptr<State> state_;
};

ReplyHeadLimit::ReplyHeadLimit(std::chrono::seconds limit, http::Cancellation* requestCancel,
                               const asio::any_io_executor& executor)
    : requestCancel_(requestCancel) {
  if (limit.count() == 0) return;
  state_ = std::make_shared<State>(limit, executor);
  if (requestCancel) {
    state_->requestCancelled =
        requestCancel->onFire([state = state_.get()] { state->cancel.fire(); });
  }
  state_->run();
}

ReplyHeadLimit::~ReplyHeadLimit() {
  if (!state_) return;
  stop();
  state_->requestCancelled.reset();
}

http::Cancellation* ReplyHeadLimit::cancellation() {
  return state_ ? &state_->cancel : requestCancel_;
}

http::Body* ReplyHeadLimit::body(http::Body* inner) {
  if (!state_ || !inner) return inner;
  body_ = std::make_unique<HeldBody>(*inner, state_);
  return body_.get();
}

void ReplyHeadLimit::stop() {
  if (!state_) return;
  state_->stopped = true;
  state_->deadline.disarm();
}

bool ReplyHeadLimit::expired() const { return state_ && state_->expired; }

}  // namespace frontd::upstream

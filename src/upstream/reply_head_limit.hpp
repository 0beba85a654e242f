// The time a back-end has to connect and send its reply head.
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "http/cancellation.hpp"
#include "http/stream.hpp"

namespace frontd::upstream {

// The limit counts from the start of the exchange (the dial included) until the final reply
// head, and is held while the request body waits for the client's next bytes and counted
// afresh from each piece: a slow upload is the client's time, not the back-end's. When it
// passes, the exchange is cancelled and expired()
// tells the relay to answer 504. A zero limit changes nothing: cancellation() is the request's
// own and body() the body given, and nothing is allocated or armed. Used on the request's
// worker; it may go while the request body's reads are still under way.
class ReplyHeadLimit {
 public:
  ReplyHeadLimit(std::chrono::seconds limit, http::Cancellation* requestCancel,
                 const asio::any_io_executor& executor);
  ReplyHeadLimit(const ReplyHeadLimit&) = delete;
  ReplyHeadLimit& operator=(const ReplyHeadLimit&) = delete;
  ~ReplyHeadLimit();

  // For the outbound request: fired with the request's cancellation, or when the limit passes.
  http::Cancellation* cancellation();
  // The outbound request's body read through the limit; null stays null.
  http::Body* body(http::Body* inner);
  // The final reply head has come (or the exchange failed): the limit no longer applies.
  void stop();
  bool expired() const;

 private:
  struct State;
  class HeldBody;
  http::Cancellation* requestCancel_;
  std::shared_ptr<State> state_;  // null without a limit
  std::unique_ptr<HeldBody> body_;
};

}  // namespace frontd::upstream

// A worker's request handler that a reload replaces while requests are in flight.
#pragma once

#include <memory>

#include "http/handler.hpp"

namespace frontd::server {

// Serves each request with the handler that was current when the request began, and keeps
// that handler alive until the request ends, so a replaced one goes with its last request.
// One per worker, used and replaced only on its thread: no lock, and a request costs one
// reference count.
class ReplaceableHandler final : public http::Handler {
 public:
  explicit ReplaceableHandler(std::shared_ptr<http::Handler> handler)
      : current_(std::move(handler)) {}

  // Requests that begin from now on are served by handler.
  void replace(std::shared_ptr<http::Handler> handler) { current_ = std::move(handler); }

  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override {
    std::shared_ptr<http::Handler> handler = current_;
    co_await handler->ServeHTTP(reply, request);
  }
  // Returns before any replacement can come: the current handler needs no reference held.
  std::optional<std::string> answerAtOnce(http::ReplyWriter& reply,
                                          http::Request& request) override {
    return current_->answerAtOnce(reply, request);
  }

 private:
  std::shared_ptr<http::Handler> current_;
};

}  // namespace frontd::server

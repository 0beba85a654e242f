// The one request handler that the server calls.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request, on the task that serves it (its connection's for HTTP/1.x, its own
  // stream's for HTTP/2). May throw TextAbort or SilentAbort (http/abort.hpp); any other
  // exception ends its request the same way as a text abort with the exception's text. The
  // reply is complete when the coroutine ends.
  virtual asio::awaitable<void> ServeHTTP(ReplyWriter& reply, Request& request) = 0;
  // The reply to a request that the handler answers without waiting for anything, the same
  // that ServeHTTP would give: status and header set on reply, the body returned for the
  // caller to write (empty: none). Nothing, with reply and request untouched, when the
  // request needs ServeHTTP. Throws nothing but what a string's allocation may. The HTTP/1.x
  // server asks this first for a request without a body, and answers without starting a task
  // when the socket takes the reply at once.
  virtual std::optional<std::string> answerAtOnce(ReplyWriter& /*reply*/, Request& /*request*/) {
    return std::nullopt;
  }
};

}  // namespace frontd::http

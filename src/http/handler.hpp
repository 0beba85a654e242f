// The one request handler that the server calls.
#pragma once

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
};

}  // namespace frontd::http

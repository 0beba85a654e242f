// The metrics listener's handler.
#include "handler/metrics_handler.hpp"

#include <string>

#include "handler/reply.hpp"

namespace frontd::handler {

asio::awaitable<void> MetricsHandler::ServeHTTP(http::ReplyWriter& reply, http::Request& request) {
  if (request.url.path != "/metrics") {
    co_await replyError(reply, "404 page not found", 404);
    co_return;
  }
  // RFC 9110 section 9.1: a server that answers GET answers HEAD too.
  if (request.method != "GET" && request.method != "HEAD") {
    reply.header().set("Allow", "GET, HEAD");
    co_await replyError(reply, "405 method not allowed", 405);
    co_return;
  }
  const std::string text = metrics_.render();
  reply.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  reply.header().set("Content-Length", std::to_string(text.size()));
  co_await reply.write(text);
}

}  // namespace frontd::handler

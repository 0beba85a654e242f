// The handler of the metrics listener.
#pragma once

#include <asio/awaitable.hpp>

#include "handler/metrics.hpp"
#include "http/handler.hpp"

namespace frontd::handler {

// Answers GET (and HEAD) of the path /metrics with metrics.render(), as "text/plain;
// version=0.0.4; charset=utf-8"; any other path gets 404, another method on /metrics 405 with
// "Allow: GET, HEAD". The query plays no part.
class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(const Metrics& metrics) : metrics_(metrics) {}
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override;

 private:
  const Metrics& metrics_;
};

}  // namespace frontd::handler

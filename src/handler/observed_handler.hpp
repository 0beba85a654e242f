// The handler that counts and logs every request that another handler answers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/line_writer.hpp"
#include "handler/metrics.hpp"
#include "http/handler.hpp"

namespace frontd::handler {

// Wraps inner: each request is answered by inner through a reply writer and a body that count
// the bytes, and when inner ends (returns or throws, which is passed on) the request gets its
// access log line on accessLog and its sample in metrics, each when not null. A takeover's
// connection is counted too, and counts as an open tunnel while it lives; a request that
// started a tunnel is recorded when both it and the tunnel have ended (Takeover::ended).
// Forwarding reports the back-end through the request's ForwardReport. All that the wrapping
// holds lives in the request's own frame, but for a tunnel's record, which the tunnel holds;
// the two sinks live as long as the process, are shared by every task and take no lock on the
// way (metrics) or only the calling thread's own (accessLog).
class ObservedHandler final : public http::Handler {
 public:
  ObservedHandler(std::shared_ptr<http::Handler> inner, LineWriter* accessLog, Metrics* metrics)
      : inner_(std::move(inner)), accessLog_(accessLog), metrics_(metrics) {}
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override;
  // inner's answer given at once, counted and logged as ServeHTTP would count and log it.
  std::optional<std::string> answerAtOnce(http::ReplyWriter& reply,
                                          http::Request& request) override;

 private:
  const std::shared_ptr<http::Handler> inner_;
  LineWriter* accessLog_;
  Metrics* metrics_;
};

}  // namespace frontd::handler

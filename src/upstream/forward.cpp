// Forwarding one request: the target, its upstream client and the relay.
#include "upstream/forward.hpp"

#include "base/log.hpp"
#include "upstream/dial.hpp"
#include "upstream/relay.hpp"
#include "upstream/rewrite.hpp"

namespace frontd::upstream {

asio::awaitable<void> forward(http::ReplyWriter& reply, http::Request& request,
                              const std::string& to, const std::string& key,
                              std::chrono::seconds backendLimit) {
  Result<url::URL> target = url::parse(to);
  if (!target) {
    // A target the configuration let through but that cannot be used: the client learns
    // that the gateway failed, and the process goes on.
    logLine("[" + key + "] " + target.error().text());
    reply.writeStatus(502);
    co_return;
  }
  std::unique_ptr<http::Exchanger> transport = co_await upstreamClient(*target);
  redirPurge exchanger(request.host, target->host, std::move(transport));
  co_await relayRequest(reply, request, exchanger, *target, backendLimit);
}

}  // namespace frontd::upstream

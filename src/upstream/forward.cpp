// Forwarding one request: the target, its upstream client and the relay.
#include "upstream/forward.hpp"

#include "base/log.hpp"
#include "upstream/dial.hpp"
#include "upstream/parsed_targets.hpp"
#include "upstream/relay.hpp"
#include "upstream/rewrite.hpp"

namespace frontd::upstream {

namespace {
thread_local ParsedTargets parsedTargets;
}

asio::awaitable<void> forward(http::ReplyWriter& reply, http::Request& request,
                              const std::string& to, const std::string& key,
                              std::chrono::seconds backendLimit) {
  std::shared_ptr<const url::URL> target = parsedTargets.find(to);
  if (!target) {
    Result<url::URL> parsed = url::parse(to);
    if (!parsed) {
      // A target the configuration let through but that cannot be used: the client learns
      // that the gateway failed, and the process goes on.
      logLine("[" + key + "] " + parsed.error().text());
      reply.writeStatus(502);
      co_return;
    }
    target = parsedTargets.keep(to, std::move(*parsed));
  }
  std::unique_ptr<http::Exchanger> transport = storedUpstreamClient(*target);
  if (!transport) transport = co_await upstreamClient(*target);
  redirPurge exchanger(request.host, target->host, std::move(transport));
  co_await relayRequest(reply, request, exchanger, *target, backendLimit);
}

}  // namespace frontd::upstream

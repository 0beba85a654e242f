// The request handler: its decision chain from routing to forwarding.
#include "handler/dispatch.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "handler/access.hpp"
#include "handler/reply.hpp"
#include "handler/routing.hpp"
#include "upstream/forward.hpp"
#include "url/url.hpp"

namespace frontd::handler {

namespace {

// The configuration loader does not check targets, so a redirect target may not parse. The
// client still gets an answer, and the log names the endpoint (the parse error masks any
// password).
asio::awaitable<void> redirectTo(http::ReplyWriter& reply, http::Request& request,
                                 const std::string& to, const std::string& key) {
  auto target = url::parse(to);
  if (!target.ok()) {
    logLine("[" + key + "] " + target.error().text());
    co_await replyError(reply, "500 internal server error", 500);
    co_return;
  }
  request.url = std::move(*target);
  co_await replyRedirect(reply, request, request.url.string(), 303);
}

// A CORS preflight is answered here without asking the back-end; the CORS headers are already
// on the reply.
void answerPreflight(http::ReplyWriter& reply) {
  reply.header().set(http::CanonicalName("Content-Length"), "0");
  reply.header().set(http::CanonicalName("Content-Type"), "text/plain");
  reply.writeStatus(200);
}

}  // namespace

ConfigHandler::ConfigHandler(Config config) : config_(std::move(config)) {}

asio::awaitable<void> ConfigHandler::ServeHTTP(http::ReplyWriter& reply, http::Request& request) {
  const Endpoint route = endpoint(config_, request);
  if (route.To.empty()) {
    co_await replyError(reply, "404 page not found", 404);
    co_return;
  }
  const std::string hostKey = key(request);
  if (route.Redir) {
    co_await redirectTo(reply, request, route.To, hostKey);
    co_return;
  }
  cors(reply);
  if (request.method == "OPTIONS") {
    answerPreflight(reply);
    co_return;
  }
  // Only a request target in absolute form carries a scheme; the connection's TLS does not count.
  if (request.url.scheme == "https") reply.header().set("X-Forwarded-Proto", "https");
  handleAdmin(hostKey);
  if (!co_await basicAuth(reply, request, route)) co_return;
  co_await upstream::forward(reply, request, route.To, hostKey, config_.Timeouts.Backend);
}

}  // namespace frontd::handler

// The request handler: its decision chain from routing to forwarding.
#include "handler/dispatch.hpp"

#include <optional>
#include <span>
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

// The configuration loader does not check targets, so a redirect target may not parse; else
// its reply is the same for every request (resolved against the target's own path).
ConfigHandler::Redirect prepareRedirect(const std::string& to) {
  auto target = url::parse(to);
  if (!target.ok()) return {std::nullopt, target.error().text()};
  return {redirectTexts(target->string(), target->path, 303), ""};
}

// A CORS preflight is answered here without asking the back-end; the CORS headers are already
// on the reply.
void answerPreflight(http::ReplyWriter& reply) {
  reply.header().set(http::CanonicalName("Content-Length"), http::FixedValue("0"));
  reply.header().set(http::CanonicalName("Content-Type"), http::FixedValue("text/plain"));
  reply.writeStatus(200);
}

}  // namespace

ConfigHandler::ConfigHandler(Config config) : config_(std::move(config)) {
  for (const auto& [domain, inner] : config_.Domains) {
    for (const auto& [key, endpoint] : inner) {
      if (endpoint.Redir && !endpoint.To.empty()) {
        redirects_.emplace(&endpoint, prepareRedirect(endpoint.To));
      }
    }
  }
}

// An unparsable target still gets the client an answer, and the log names the endpoint (the
// parse error masks any password).
std::string ConfigHandler::redirect(http::ReplyWriter& reply, const http::Request& request,
                                    const Endpoint& route) const {
  const Redirect& prepared = redirects_.at(&route);
  if (!prepared.texts) {
    logLine("[" + key(request) + "] " + prepared.error);
    return errorReply(reply, "500 internal server error", 500);
  }
  return redirectReply(reply, request.method, *prepared.texts, 303);
}

std::optional<std::string> ConfigHandler::answerAtOnce(http::ReplyWriter& reply,
                                                       http::Request& request) {
  return answerAtOnce(endpoint(config_, request), reply, request);
}

std::optional<std::string> ConfigHandler::answerAtOnce(const Endpoint* route,
                                                       http::ReplyWriter& reply,
                                                       http::Request& request) const {
  if (!route || route->To.empty()) return errorReply(reply, "404 page not found", 404);
  if (route->Redir) return redirect(reply, request, *route);
  if (request.method != "OPTIONS") return std::nullopt;
  cors(reply);
  answerPreflight(reply);
  return std::string();
}

asio::awaitable<void> ConfigHandler::ServeHTTP(http::ReplyWriter& reply, http::Request& request) {
  const Endpoint* found = endpoint(config_, request);
  std::optional<std::string> answer = answerAtOnce(found, reply, request);
  if (answer) {
    if (!answer->empty()) co_await reply.write(std::span<const char>(*answer));
    co_return;
  }
  // Whatever answerAtOnce declines is a forwarding endpoint's.
  const Endpoint& route = *found;
  const std::string hostKey = key(request);
  cors(reply);
  // Only a request target in absolute form carries a scheme; the connection's TLS does not count.
  if (request.url.scheme == "https") reply.header().set("X-Forwarded-Proto", "https");
  handleAdmin(hostKey);
  if (!co_await basicAuth(reply, request, route)) co_return;
  co_await upstream::forward(reply, request, route.To, hostKey, config_.Timeouts.Backend);
}

}  // namespace frontd::handler

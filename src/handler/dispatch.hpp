// The request handler that the server calls: routing, the decision chain, forwarding.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "config.hpp"
#include "handler/reply.hpp"
#include "http/handler.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::handler {

// The one handler the server calls for every request. Holds its own copy of the
// configuration and only reads it, so all tasks share one instance without a lock.
//
// For each request, in order: no endpoint (or one without a target) gives 404; a redirect
// endpoint gives 303 to its target; otherwise the CORS headers go on the reply, "OPTIONS" is
// answered with 200 at once, an https request target adds "X-Forwarded-Proto: https", the
// reserved keys abort the request (http::TextAbort), wrong credentials give 401, and the rest
// is forwarded to the endpoint's target. The 404, the 303 and the preflight's 200 are
// answered at once (answerAtOnce).
class ConfigHandler final : public http::Handler {
 public:
  explicit ConfigHandler(Config config);
  // The prepared redirects point into the configuration.
  ConfigHandler(const ConfigHandler&) = delete;
  ConfigHandler& operator=(const ConfigHandler&) = delete;
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override;
  std::optional<std::string> answerAtOnce(http::ReplyWriter& reply,
                                          http::Request& request) override;

  // A redirect endpoint's reply texts, made once; or, when its target does not parse, the
  // error.
  struct Redirect {
    std::optional<RedirectTexts> texts;
    std::string error;
  };

 private:
  // The reply given at once for the request's endpoint route (null: none).
  std::optional<std::string> answerAtOnce(const Endpoint* route, http::ReplyWriter& reply,
                                          http::Request& request) const;
  std::string redirect(http::ReplyWriter& reply, const http::Request& request,
                       const Endpoint& route) const;

  Config config_;
  std::unordered_map<const Endpoint*, Redirect> redirects_;
};

}  // namespace frontd::handler

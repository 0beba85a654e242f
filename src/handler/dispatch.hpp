// The request handler: routing, the decision chain before forwarding, and the replies it
// writes itself.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "config.hpp"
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
// is forwarded to the endpoint's target.
class ConfigHandler final : public http::Handler {
 public:
  explicit ConfigHandler(Config config);
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override;

 private:
  Config config_;
};

// Sets the permissive CORS headers, replacing earlier values.
void cors(http::ReplyWriter& reply);

// The plain-text error reply: message and a line feed as the body, with "Content-Type:
// text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff"; any "Content-Length"
// already set is removed, every other header already set stays.
asio::awaitable<void> replyError(http::ReplyWriter& reply, std::string_view message,
                                 int status);

// A redirect to target, resolved against the path of request.url when it has neither scheme nor
// host. "Location" carries it with bytes of 128 and more %-escaped; GET and HEAD get
// "Content-Type: text/html; charset=utf-8", and GET an HTML anchor body naming the status text.
asio::awaitable<void> replyRedirect(http::ReplyWriter& reply, const http::Request& request,
                                    std::string_view target, int status);

}  // namespace frontd::handler

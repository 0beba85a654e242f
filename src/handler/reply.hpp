// The replies that the handler writes itself, and the CORS headers it puts on the others.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::handler {

// Sets the permissive CORS headers, replacing earlier values.
void cors(http::ReplyWriter& reply);

// The plain-text error reply: message and a line feed as the body, with "Content-Type:
// text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff"; any "Content-Length"
// already set is removed, every other header already set stays.
asio::awaitable<void> replyError(http::ReplyWriter& reply, std::string_view message, int status);
// The same without writing the body: status and header set, the body returned.
std::string errorReply(http::ReplyWriter& reply, std::string_view message, int status);

// The texts of a redirect to target, resolved against requestPath when it has neither scheme
// nor host: the "Location" value, with bytes of 128 and more %-escaped, and the HTML anchor
// body naming the status text.
struct RedirectTexts {
  std::string location;
  std::string anchor;
};
RedirectTexts redirectTexts(std::string_view target, std::string_view requestPath, int status);

// The redirect reply to a request of method: status and "Location" set, and for GET and HEAD
// "Content-Type: text/html; charset=utf-8"; returns the body to write, the anchor for GET and
// none for the others.
std::string redirectReply(http::ReplyWriter& reply, std::string_view method,
                          const RedirectTexts& texts, int status);

}  // namespace frontd::handler
